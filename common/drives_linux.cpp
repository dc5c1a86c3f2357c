#include "drives.h"

#include "mounttable.h"

QStringList ListDrives()
{
    return SelectDrives(ReadMountTable());
}

#include "entry.h"

int main(int argc, char **argv)
{
    return HelperMain(argc, argv);
}

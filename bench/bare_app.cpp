// The yardstick for a second start: a Qt program that only constructs a
// QApplication and exits.
#include <QApplication>

int main(int argc, char **argv)
{
    QApplication app(argc, argv);
    return 0;
}

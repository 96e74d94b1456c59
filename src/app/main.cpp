/*
 * Hands the command line to RunChipnote and returns its exit code.
 */
#include "app/startup.h"

int main(int argc, char **argv)
{
    return RunChipnote(argc, argv);
}

/*
 * Frame.cpp - start-up, command line, run loop and tear-down.
 */
#include "Tev2UI.h"

int Tev2UIMain(int argc, char **argv)
{
    return 0;
}

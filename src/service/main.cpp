// SPDX-License-Identifier: MIT
#include "Frame.h"

int main(int argc, char **argv)
{
    return Tev2UIMain(argc, argv);
}

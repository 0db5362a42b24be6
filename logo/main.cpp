// SPDX-License-Identifier: GPL-3.0-or-later
// tessary-logo: makes Windows 95 boot pictures from ordinary pictures,
// checks them and shows them as Windows 95 does at boot.
#include "logo/logo.h"

int main(int argc, char* argv[]) {
    return logo::RunProgram(argc, argv);
}

// tessary-logo: makes Windows 95 boot pictures from ordinary pictures and
// checks them. Needs no display.
#include <QCoreApplication>

#include <iostream>
#include <string>
#include <vector>

#include "logo/logo.h"

int main(int argc, char* argv[]) {
    // The application object lets Qt find its image format plugins (WebP).
    const QCoreApplication app(argc, argv);
    const std::vector<std::string> args(argv + 1, argv + argc);
    return logo::RunCommandLine(args, std::cout, std::cerr);
}

#include "shell/run_program.h"

int main(int argc, char** argv) {
    return shell::RunProgram(argc, argv);
}

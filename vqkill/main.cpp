// Entry point of vqkill: the command itself lives in the library.
#include "vqkill/cmd.h"

int main(int argc, char **argv) {
    return qrn::main(argc, argv);
}

/*
 * Hands the command line to vantroMain and exits with its answer.
 */
#include "app/Vantro.h"

#include <cstdlib>

int main(int argc, char** argv) {
    std::exit(vantroMain(argc, argv));
}

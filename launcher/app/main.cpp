#include "launcher/app/run.h"

int main(int argc, char** argv) { return run::run(argc, argv); }

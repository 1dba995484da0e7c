// tallyrun: runs the Firebird statistics tool with exactly the arguments it was given.
#include "launcher/launcher.h"

int main(int argc, char** argv) { return tallyrun::RunLauncher("/usr/bin/fbstat", argc - 1, argv + 1, 1); }

/*
 * Hands the process arguments to main_entry and returns its exit code.
 */
#include "main/daemon.hpp"

// char** converts implicitly to the const char* const* main_entry takes.
int main(int argc, char** argv) { return zelkor::daemon::main_entry(argc, argv); }

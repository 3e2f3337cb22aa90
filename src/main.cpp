/*
 * Hands the command line to the application and returns its exit code.
 */
#include "app/run.hpp"

int main(int argc, char** argv) { return qd::app::run(argc, argv); }

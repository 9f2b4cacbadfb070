/*
 * Hands the command line to th::app::run and returns its result.
 */
#include "app/app.hpp"

int main(int argc, char** argv) { return th::app::run(argc, argv); }

// velm3hc-test: the driver host with the tests' small driver (TestDriver.h); the
// same options and behaviour as velm3hc.

#include "tests/tools/velm3hc-test/TestDriver.h"

int main(int argc, char** argv) { return drvhost::hostMain(argc, argv, testdriver::binding()); }

// Vantelor Demo: a local visitor-analytics server.
#include "server/startup.h"

using namespace vantelor;

int main() { return run_main(); }

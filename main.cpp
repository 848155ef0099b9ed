// Vantelor Demo: a local visitor-analytics server.
#include "server/startup.h"

int main() { return run_main(); }

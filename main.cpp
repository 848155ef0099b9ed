// Vantelor Demo: a local visitor-analytics server.
#include <exception>
#include <iostream>

#include "server/startup.h"

using namespace vantelor;

int main() {
  // A failure that run_main does not report itself ends the program with its message, not with
  // an abort.
  try {
    return run_main();
  } catch (const std::exception& e) {
    std::cerr << "Ошибка: " << e.what() << std::endl;
  } catch (...) {
    std::cerr << "Ошибка: неизвестный сбой" << std::endl;
  }
  return 1;
}

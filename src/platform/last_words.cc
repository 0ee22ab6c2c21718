#include "platform/last_words.h"

#include <atomic>
#include <cstdlib>
#include <exception>
#include <typeinfo>

#if __has_include(<cxxabi.h>)
#include <cxxabi.h>
#endif

namespace kelmot::platform {
namespace {

std::atomic<void (*)(std::string_view)> sink{nullptr};

std::string typeName(const std::type_info& type) {
#if __has_include(<cxxabi.h>)
  int status = 0;
  char* readable = abi::__cxa_demangle(type.name(), nullptr, nullptr, &status);
  if (readable != nullptr) {
    std::string name(readable);
    std::free(readable);
    return name;
  }
#endif
  return type.name();
}

[[noreturn]] void onTerminate() {
  if (auto* write = sink.load()) write(lastWordsLine());
  // At once: the default would abort, which on Windows may show a box and keep the console
  // port until someone clicks it.
  std::_Exit(1);
}

}  // namespace

std::string lastWordsLine() {
  std::string line = "Kelmot Server stopped on an unexpected error";
  if (std::exception_ptr current = std::current_exception()) {
    try {
      std::rethrow_exception(current);
    } catch (const std::exception& e) {
      line += " (" + typeName(typeid(e)) + ")";
    } catch (...) {
      // Something that is not a std::exception: the general sentence is all there is to say.
    }
  }
  return line;
}

void installLastWords(void (*lastWords)(std::string_view line)) {
  sink.store(lastWords);
  std::set_terminate(onTerminate);
}

}  // namespace kelmot::platform

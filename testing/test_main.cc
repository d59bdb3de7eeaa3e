#include <gtest/gtest.h>

#include <clocale>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>

namespace {

// What the shared libraries' constructors allocate lives as long as the
// process, and some of it is dropped without being freed later (GLib's first
// quark block, once more than 2048 quarks exist). Those frames carry no frame
// pointers, so the allocation stack stops at g_malloc and no suppression can
// name it. An executable's preinit functions run before any library's
// constructor and its own constructors after them all, so leak tracking is
// off just while the libraries load.
void ignoreLibraryConstructorAllocations() { __lsan_disable(); }

__attribute__((constructor(101))) void trackAllocationsAgain() { __lsan_enable(); }

}  // namespace

__attribute__((section(".preinit_array"), used)) void (*const qvIgnoreLoadTimeAllocations)() =
    ignoreLibraryConstructorAllocations;
#endif

int main(int argc, char** argv) {
  std::setlocale(LC_ALL, "C.UTF-8");
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}

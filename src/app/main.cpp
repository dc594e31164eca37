// Process entry of quillvar. Runs on the main thread, which is the user-interface thread.
#include <cstdio>

#include "foundation/logging.h"

int main() {
    std::puts("Quillvar starting");
    StopDiagnosticLogWriter();
    return 0;
}

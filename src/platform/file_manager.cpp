// The file manager link: a refusal until it is built. User-interface thread.
#include "platform/file_manager.h"

#include <iostream>

bool OpenInExplorer(const std::string& path) {
    std::cerr << "[DIAG] FileManagerUnavailable path=" << path << " shown=false" << std::endl;
    return false;
}

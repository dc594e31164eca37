// Fuzz target for project documents: any bytes are parsed, validated and read into a complete load
// plan (every key the loader applies) without a crash, a hang or an allocation out of proportion to
// the input; a plan is only built for a document the validation accepted.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "persistence/project_document.h"
#include "persistence/project_loader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    std::string error;
    const bool planned = PlanProjectText(text, error);
    nlohmann::json document;
    std::string parse_error;
    if (ParseProjectText(text, document, parse_error) && document.is_object()) {
        std::string code;
        if (ValidateProjectJsonSemantics(document, &code) != planned) {
            // A plan must exist exactly for the documents the validation accepts, unless a loader-only
            // read refused it, which always says so.
            if (planned || error.rfind("semanticException:", 0) != 0) std::abort();
        }
    } else if (planned) {
        std::abort();
    }
    return 0;
}

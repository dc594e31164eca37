// File search by extension. Runs on the caller's thread.
#include "foundation/file_search.h"

#include <cerrno>
#include <filesystem>
#include <system_error>

#include "foundation/logging.h"

namespace fs = std::filesystem;

namespace {

bool IsErrno(const std::error_code& ec, int value) {
    return ec.value() == value &&
           (ec.category() == std::generic_category() || ec.category() == std::system_category());
}

// Answers that mean "nothing usable is there" rather than a fault of the file system.
bool IsNotFoundError(const std::error_code& ec) {
    return IsErrno(ec, ENOENT) || IsErrno(ec, ENOTDIR) || IsErrno(ec, ENAMETOOLONG);
}

// An entry that vanished between listing and examining it, or whose type cannot be known (a link
// that loops), is passed over rather than ending the whole scan.
bool IsUnexaminableEntryError(const std::error_code& ec) { return IsNotFoundError(ec) || IsErrno(ec, ELOOP); }

std::string LowerAscii(std::string s) {
    for (char& c : s) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return s;
}

// What ended a scan early, kept for the log line of the caller.
struct ScanFailure {
    const char* operation = nullptr;
    fs::path path;
    std::error_code ec;
};

// Reads the entries through `it`, appending matches; returns false with the failure filled in when
// the file system fails, which ends the scan.
template <typename Iterator>
bool ScanEntries(Iterator it, const std::string& wanted, std::vector<std::string>& found,
                 ScanFailure& failure) {
    std::error_code ec;
    const Iterator end;
    while (it != end) {
        const fs::directory_entry& entry = *it;
        const auto st = entry.status(ec);
        if (ec) {
            if (!IsUnexaminableEntryError(ec)) {
                failure = {"cannot read the status of a directory entry", entry.path(), ec};
                return false;
            }
            ec.clear();
        } else if (fs::is_regular_file(st)) {
            const auto ext = entry.path().extension().string();
            if (ext.size() == wanted.size() && LowerAscii(ext) == wanted)
                found.push_back(entry.path().string());
        }
        // Kept before advancing: a recursive iterator fails while entering this very entry.
        fs::path last = entry.path();
        it.increment(ec);
        if (ec) {
            failure = {"cannot advance the directory iterator after", std::move(last), ec};
            return false;
        }
    }
    return true;
}

}  // namespace

std::vector<std::string> FindFilesWithExtension(const std::string& folder, const std::string& extension,
                                                int recursive) {
    std::vector<std::string> found;
    if (folder.empty()) return found;
    const fs::path root(folder);

    std::error_code ec;
    const auto st = fs::status(root, ec);
    bool is_folder = false;
    if (ec) {
        if (!IsNotFoundError(ec)) throw fs::filesystem_error("cannot test the search folder", root, ec);
    } else {
        is_folder = fs::is_directory(st);
    }
    if (!is_folder) {
        QV_LOG_AS(3, 1) << "FindFilesWithExtension: invalid directory '" << folder << "'" << std::endl;
        return found;
    }

    const std::string wanted = "." + LowerAscii(extension);
    ScanFailure failure;
    bool complete = false;
    if (recursive != 0) {
        fs::recursive_directory_iterator it(root, ec);
        if (ec) {
            failure = {"cannot open the directory", root, ec};
        } else {
            complete = ScanEntries(std::move(it), wanted, found, failure);
        }
    } else {
        fs::directory_iterator it(root, ec);
        if (ec) {
            failure = {"cannot open the directory", root, ec};
        } else {
            complete = ScanEntries(std::move(it), wanted, found, failure);
        }
    }
    if (!complete) {
        QV_LOG_AS(3, 1) << "FindFilesWithExtension filesystem_error for '" << folder
                        << "': " << fs::filesystem_error(failure.operation, failure.path, failure.ec).what()
                        << std::endl;
    }
    return found;
}

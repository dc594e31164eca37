// The project file reader installed as the session reset's loader: the preflight reads the whole
// document into a load plan (every typed read happens here, so a document that cannot be applied is
// refused before the open session is touched), and the load applies that plan to the emptied Song.
// UI thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "song/session_services.h"

struct ProjectLoadPlan;

// The "infoMessage" code of the notice that names the audio files a loaded project could not read.
inline constexpr int32_t kMissingAudioFilesNoticeCode = 1101;
// How many file names that notice lists before it only counts the rest.
inline constexpr size_t kMissingAudioFilesNamed = 5;

// The notice of the last load for the page, once: empty when there is none. The load itself cannot
// queue it, as the new session drains the old one's events after the load has run.
std::string TakeProjectLoadNotice();

class ProjectFileLoader final : public IProjectLoader {
public:
    ProjectFileLoader();
    ~ProjectFileLoader() override;
    bool preflight(const std::string& path, std::string& error) override;
    bool load(Song& song, const std::string& path) override;

private:
    // The plan of the last preflight and the path it was read from; a load of another path reads again.
    std::string planned_path_;
    std::unique_ptr<ProjectLoadPlan> plan_;
};

// The process's loader, installed into the reset services at start-up.
ProjectFileLoader* ProcessProjectLoader();
// Reads and checks project text without a Song: the whole plan is built. The fuzz target's entry.
bool PlanProjectText(const std::string& text, std::string& error);

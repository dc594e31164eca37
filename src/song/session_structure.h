// ScopedProjectPathUpdate: the six project path texts a save stages while it writes under a new path,
// assigned to the Song once (commit). Lives on the saving thread's stack.
#pragma once

#include <string>

class Song;
class Track;

// Track numbering and naming by class: ordinary and record/monitor tracks take their list position as
// id, return tracks 1000 upward; automatic names ("Track n", "RM Track n", "Return FX" + n) follow the
// track's ordinal in its class, names the user gave stay. Rebuilds the renderer snapshot.
void RenumberTracksByClass(Song& song);
// Moves the track at `from` to exactly `to` (MIDI mappings follow, ids renumbered), without the rule
// of Song::move_track that keeps ordinary tracks off the return tracks' places: an undo puts a track
// back where it was, which may be ahead of return tracks that now lead the list. False (nothing
// moved) for positions outside the list, equal positions or a return track. Takes the Song's lock.
bool MoveTrackToPosition(Song& song, int32_t from, int32_t to);
// Makes the row names exactly `TotalScenes` many (surplus dropped), none empty ("Scene " + row + 1).
void FitSceneNamesToRows(Song& song);
// Selects (or deselects) a listed track and makes it the Song's selected track, deselecting every
// other; a track not in the list deselects all and leaves the selected track unchanged.
void SelectListedTrack(Song& song, Track* track, bool selected);

class ScopedProjectPathUpdate {
public:
    ScopedProjectPathUpdate(Song* song, std::string project_file_path, std::string song_folder,
                            std::string project_file_name, std::string song_name,
                            std::string audio_folder_path, std::string audio_folder_name);
    ~ScopedProjectPathUpdate();
    ScopedProjectPathUpdate(const ScopedProjectPathUpdate&) = delete;
    ScopedProjectPathUpdate& operator=(const ScopedProjectPathUpdate&) = delete;

    // Assigns the staged texts to the Song the first time; later calls do nothing.
    void commit();
    bool committed() const { return committed_; }

private:
    Song* song_;
    std::string project_file_path_;
    std::string song_folder_;
    std::string project_file_name_;
    std::string song_name_;
    std::string audio_folder_path_;
    std::string audio_folder_name_;
    bool committed_ = false;
};

// The template requests ("projectTemplates:addCurrent", ":directory:browse", ":refresh", ":remove")
// and the template list's reconciliation with the disk. User-interface thread: each request schedules
// its work, so dialogs and file work run after the dispatcher has returned.
#include "requests/project/project_template_requests.h"

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <sstream>

#include "audio/audio_server.h"
#include "foundation/atomic_file.h"
#include "foundation/logging.h"
#include "foundation/paths.h"
#include "foundation/preferences_snapshot.h"
#include "foundation/regular_file.h"
#include "foundation/ui_runtime.h"
#include "persistence/project_saver.h"
#include "persistence/settings/song_settings_file.h"
#include "platform/dialogs.h"
#include "requests/project/preferences_persist.h"
#include "requests/project/project_transition_requests.h"
#include "song/song.h"
#include "web_bridge/replies.h"
#include "web_bridge/request_type_table.h"
#include "web_bridge/web_view.h"

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

bool ExistsAsAnything(const fs::path& path) {
    std::error_code ec;
    return fs::exists(fs::symlink_status(path, ec)) && !ec;
}

// One template request as the page asked it: the page it came from, and the id that its one final
// answer carries. The answers go from scheduled callbacks, after the dispatcher has let go of the id.
struct Asked {
    std::string op;
    uint64_t generation = 0;
    std::string request_id;
    std::shared_ptr<bool> answered = std::make_shared<bool>(false);
};

WebView* ViewOf(uint64_t generation) {
    return IsWebViewGenerationCurrent(generation) ? GetMainShellWebView().get() : nullptr;
}

// The request's final answer, once: a failure met after the answer went (in the state message that
// follows it) is logged only. A dialog's answer is a request of its own, whose id is the current one
// while its callback runs; the template request's id stands in for it meanwhile.
void Answer(const Asked& asked, json payload) {
    WebView* view = ViewOf(asked.generation);
    if (view == nullptr || *asked.answered) return;
    *asked.answered = true;
    const std::string outer = GetCurrentHostBridgeRequestId();
    SetCurrentHostBridgeRequestId(asked.request_id);
    SendAckToWebView(view, asked.op, std::move(payload));
    SetCurrentHostBridgeRequestId(outer);
}

void Refuse(const Asked& asked, const char* error, json details = json::object()) {
    details["ok"] = false;
    details["error"] = error;
    Answer(asked, std::move(details));
}

void Cancelled(const Asked& asked) { Refuse(asked, "cancelled", json{{"cancelled", true}}); }

// Runs the request's work, turning what the file system throws into its refusal.
void Guarded(const Asked& asked, const std::function<void()>& work) {
    try {
        work();
    } catch (const fs::filesystem_error& e) {
        QV_LOG(1) << "[DIAG] WebRequestError request=" << asked.op << " message=" << e.what() << std::endl;
        const bool long_name = e.code() == std::errc::filename_too_long;
        Refuse(asked, long_name ? "nameTooLong" : "fileSystemError", json{{"reason", e.code().message()}});
    } catch (const std::exception& e) {
        QV_LOG(1) << "[DIAG] WebRequestError request=" << asked.op << " message=" << e.what() << std::endl;
        Refuse(asked, "fileSystemError", json{{"reason", e.what()}});
    }
}

// Runs `work` after the dispatcher has returned, for the page that asked; it ends silently once that
// page has gone.
void Schedule(const WebRequest& r, std::function<void(const Asked&)> work) {
    const Asked asked{r.type, GetMainShellWebViewGeneration(), GetCurrentHostBridgeRequestId()};
    ScheduleUiCall(0, [asked, work = std::move(work)] {
        if (!IsWebViewGenerationCurrent(asked.generation)) return;
        Guarded(asked, [&] { work(asked); });
    });
}

// A template is a folder and a file of its name: a name longer than a file name may be is refused
// before anything is saved.
bool TemplateNameFits(const std::string& name, const std::string& extension) {
    return name.size() + extension.size() <= NAME_MAX;
}

// Links and ".." resolved as far as the path exists.
fs::path Resolved(const std::string& path) {
    std::error_code ec;
    const fs::path absolute = fs::absolute(path, ec);
    if (ec) return fs::path(path).lexically_normal();
    const fs::path resolved = fs::weakly_canonical(absolute, ec);
    return (ec ? absolute : resolved).lexically_normal();
}

// A template's files folder is always "audio" beside its project file: a project takes its files
// folder from where it lies.
constexpr const char* kTemplateFilesFolderName = "audio";

json ReadProjectJsonOrNull(const fs::path& file) {
    std::string text;
    if (!ReadRegularFile(file, text)) return json();
    json doc = json::parse(text, nullptr, false);
    return doc.is_discarded() ? json() : doc;
}

// Copies into the template only the files its project names (its clips, unless they are left out,
// and its plug-in states): the source's files folder is shared by every project saved beside it.
void CopyNamedFiles(const fs::path& project, const fs::path& from, const fs::path& to, bool include_audio) {
    json doc = ReadProjectJsonOrNull(project);
    if (!doc.is_object()) throw std::runtime_error("Cannot read the saved project " + project.string());
    if (!include_audio) doc.erase("AudioClips");
    const std::vector<std::string> named = CollectProjectAssetReferences(doc, from.string());
    std::error_code ec;
    if (!fs::is_directory(from, ec)) return;
    fs::create_directories(to);
    for (const std::string& path : named) {
        const fs::path source(path);
        // A name the project carries but the disk lacks stays missing in the copy too.
        if (!fs::is_regular_file(fs::symlink_status(source, ec))) continue;
        std::string why;
        if (!CopyRegularFile(source, to / source.filename(), &why))
            throw std::runtime_error("copy_file " + source.string() + ": " + why);
    }
}

// The template of name N is the folder <base>/N holding N<ext>; a project file lying in the
// templates folder itself is listed too. Nothing deeper is a template (a file in a template's files
// folder, a plug-in state in JSON).
bool HasTemplateShape(const fs::path& file, const fs::path& base) {
    const fs::path folder = file.parent_path();
    if (folder == base) return true;
    return folder.parent_path() == base && file.stem() == folder.filename();
}

bool IsRegularTemplateFile(const fs::path& file) {
    std::error_code ec;
    return IsTemplateProjectFile(file.string()) && fs::is_regular_file(fs::symlink_status(file, ec));
}

// The template folder and file for `name`: the name itself, else with _2, _3 ... _10000.
std::pair<fs::path, fs::path> ChooseTemplateFolder(const fs::path& base, const std::string& name,
                                                   const std::string& extension) {
    fs::path folder;
    fs::path file;
    for (int i = 0; i < 10000; ++i) {
        const std::string candidate = i == 0 ? name : name + "_" + std::to_string(i + 1);
        folder = base / candidate;
        file = folder / (candidate + extension);
        std::error_code ec;
        const bool exists = fs::exists(fs::symlink_status(folder, ec));
        if (ec && ec != std::errc::no_such_file_or_directory)
            throw fs::filesystem_error("exists", folder, ec);
        if (!exists && !ExistsAsAnything(file)) break;
    }
    return {folder, file};
}

void AddFromSource(const Asked& asked, const std::string& source, const std::string& requested_name,
                   bool include_audio, bool include_midi) {
    if (!IsWebViewGenerationCurrent(asked.generation)) return;
    std::shared_ptr<Song> song = AudioServer::instance()->getSong();
    if (song == nullptr) return Refuse(asked, "noSession");
    std::string name = requested_name;
    if (name.empty()) name = fs::path(source).stem().string();
    if (name.empty()) name = song->SongName;
    name = SanitizeTemplateName(name);
    const std::string extension = fs::path(source).extension().string();
    if (!TemplateNameFits(name, extension)) return Refuse(asked, "nameTooLong", json{{"templateName", name}});
    if (!SaveProjectConsistent(*song, source)) {
        QV_LOG(1) << "[DIAG] TemplateCreateAborted reason=source_project_save_failed path=" << source
                  << std::endl;
        json details{{"path", source}};
        if (const int error = LastProjectSaveSystemError(); error != 0)
            details["reason"] = std::strerror(error);
        return Refuse(asked, "saveFailed", std::move(details));
    }
    SongSettings settings = GetPreferencesSnapshot();
    settings.templateIncludeAudioClips = include_audio;
    settings.templateIncludeMidiClips = include_midi;
    const fs::path base = GetTemplatesBaseDirectory(settings);
    fs::create_directories(base);
    const auto [folder, file] = ChooseTemplateFolder(base, name, extension);
    fs::create_directories(folder);
    std::string why;
    if (!CopyRegularFile(source, file, &why)) throw std::runtime_error("copy_file " + source + ": " + why);
    const std::string files_folder_name = song->audio_folder_name.empty() ? "audio" : song->audio_folder_name;
    CopyNamedFiles(source, fs::path(source).parent_path() / files_folder_name, folder / kTemplateFilesFolderName,
                   include_audio);
    WriteFilteredTemplateProject(file.string(), (folder / kTemplateFilesFolderName).string(), include_audio,
                                 include_midi);
    settings.projectTemplates.push_back(file.string());
    settings.default_song_path = file.string();
    settings.initSongMode = 1;
    PersistPreferencesFromUi(settings);
    Answer(asked, json{{"path", file.string()}});
    SendProjectTemplatesStateToWebView(ViewOf(asked.generation));
}

void AddCurrent(const Asked& asked, const std::string& requested_name, bool include_audio,
                bool include_midi) {
    std::shared_ptr<Song> song = AudioServer::instance()->getSong();
    if (song == nullptr) return Refuse(asked, "noSession");
    if (!song->project_file_path.empty()) {
        AddFromSource(asked, song->project_file_path, requested_name, include_audio, include_midi);
        return;
    }
    // Refused before the file dialog, so that the user does not choose a file for nothing.
    const std::string sanitized = SanitizeTemplateName(requested_name);
    if (!requested_name.empty() && !TemplateNameFits(sanitized, ".qvp"))
        return Refuse(asked, "nameTooLong", json{{"templateName", sanitized}});
    ShowSaveProjectDialog(
        GetDefaultProjectFolder(*song), GetDefaultProjectFileName(*song),
        "Save current project before adding it as template",
        [asked, requested_name, include_audio, include_midi](std::optional<std::string> path) {
            if (!IsWebViewGenerationCurrent(asked.generation)) return;
            if (!path || path->empty()) return Cancelled(asked);
            Guarded(asked, [&] { AddFromSource(asked, *path, requested_name, include_audio, include_midi); });
        });
}

void SelectTemplatesFolder(const Asked& asked, const std::string& folder) {
    SongSettings next = GetPreferencesSnapshot();
    next.templateBaseDir = folder;
    PersistPreferencesFromUi(next);
    WebView* view = ViewOf(asked.generation);
    if (view == nullptr) return;
    // The selection message is this request's answer: the page waits for it.
    json selected{{"type", "projectTemplates:directory:selected"}, {"directory", folder}};
    if (!asked.request_id.empty()) selected["_hostBridgeRequestId"] = asked.request_id;
    *asked.answered = true;
    PostJsonToWebView(view, std::move(selected));
    SendProjectTemplatesStateToWebView(view);
}

void ClearLayers(json& track) {
    if (!track.contains("Scenes") || !track["Scenes"].is_array()) return;
    for (json& scene : track["Scenes"]) {
        if (!scene.is_object()) continue;
        scene["Layers"] = json::array();
        scene["LastLayer"] = -1;
        scene["TotalLayers"] = 0;
    }
}

}  // namespace

void RemoveTemplateFiles(const std::string& entry, const std::string& templates_folder) {
    const fs::path target = TemplatePathNormalForm(entry);
    const fs::path base = TemplatePathNormalForm(templates_folder);
    const fs::path folder = target.parent_path();
    std::error_code ec;
    const bool own_folder = folder != base && HasTemplateShape(target, base) &&
                            IsPathInsideDirectory(folder.string(), base.string());
    if (!own_folder) {
        // In the templates folder itself, or elsewhere: the file alone is the template.
        fs::remove(target, ec);
        return;
    }
    // A template's folder holds its project file and the files that project names; whatever else
    // someone put there is not the template's and stays, and so does the folder then.
    const fs::path files = folder / kTemplateFilesFolderName;
    const std::vector<std::string> named = CollectProjectAssetReferences(ReadProjectJsonOrNull(target), files.string());
    fs::remove(target, ec);
    for (const std::string& path : named) fs::remove(path, ec);
    fs::remove(files, ec);  // only when empty
    fs::remove(folder, ec);  // only when empty
}

std::string GetTemplatesBaseDirectory(const SongSettings& settings) {
    if (!settings.templateBaseDir.empty()) return settings.templateBaseDir;
    return (ResolveAppDataPath(kPreferencesFileName).parent_path() / "Templates").string();
}

bool IsTemplateProjectFile(const std::string& path) {
    std::string ext = fs::path(path).extension().string();
    std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
    return ext == ".qvp" || ext == ".qvsong" || ext == ".json" || ext == ".xml";
}

std::string TemplatePathNormalForm(const std::string& path) {
    std::error_code ec;
    fs::path normal = fs::canonical(path, ec);
    if (ec) normal = fs::absolute(path, ec);
    if (ec) normal = path;
    return normal.lexically_normal().string();
}

std::vector<std::string> ListTemplateProjectFiles(const std::string& folder) {
    std::vector<std::string> found;
    std::error_code ec;
    if (folder.empty() || !fs::is_directory(folder, ec)) return found;
    fs::directory_iterator it(folder, ec);
    if (ec) return found;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) throw fs::filesystem_error("directory_iterator::operator++", folder, ec);
        std::error_code type_ec;
        const fs::file_status status = it->symlink_status(type_ec);
        if (fs::is_regular_file(status) && IsTemplateProjectFile(it->path().string())) {
            found.push_back(TemplatePathNormalForm(it->path().string()));
        } else if (fs::is_directory(status)) {
            // Only <folder>/N/N<ext>: the name is known, so nothing inside is searched.
            const std::string name = it->path().filename().string();
            for (const char* ext : {".qvp", ".qvsong", ".json", ".xml"}) {
                const fs::path candidate = it->path() / (name + ext);
                if (IsRegularTemplateFile(candidate)) found.push_back(TemplatePathNormalForm(candidate.string()));
            }
        }
    }
    if (ec) throw fs::filesystem_error("directory_iterator::operator++", folder, ec);
    std::sort(found.begin(), found.end());
    found.erase(std::unique(found.begin(), found.end()), found.end());
    return found;
}

bool RescanProjectTemplates(SongSettings& settings) {
    const std::string base = GetTemplatesBaseDirectory(settings);
    const std::vector<std::string> found = ListTemplateProjectFiles(base);
    const fs::path normal_base = TemplatePathNormalForm(base);
    std::vector<std::string> list;
    std::set<std::string> taken;
    for (const std::string& entry : settings.projectTemplates) {
        if (entry.empty() || !ExistsAsAnything(entry)) continue;
        const std::string normal = TemplatePathNormalForm(entry);
        // Inside the templates folder only what the listing itself would find stays listed (an
        // earlier listing took any project-like file at any depth); a template kept elsewhere, in a
        // folder chosen before, stays while it is a project file.
        const bool inside = IsPathInsideDirectory(normal, normal_base.string());
        if (!IsRegularTemplateFile(normal) || (inside && !HasTemplateShape(normal, normal_base))) continue;
        if (taken.insert(normal).second) list.push_back(normal);
    }
    for (const std::string& entry : found)
        if (taken.insert(entry).second) list.push_back(entry);
    bool changed = settings.templateBaseDir != base || list != settings.projectTemplates;
    settings.templateBaseDir = base;
    settings.projectTemplates = list;
    const std::string current = settings.default_song_path;
    const bool listed = !current.empty() && taken.count(TemplatePathNormalForm(current)) != 0;
    if (!listed) {
        const std::string next = list.empty() ? std::string() : list.front();
        if (next != current) changed = true;
        settings.default_song_path = next;
    }
    return changed;
}

SongSettings RefreshProjectTemplatesIfChanged(bool persist) {
    SongSettings settings = GetPreferencesSnapshot();
    if (RescanProjectTemplates(settings)) {
        if (persist)
            PersistPreferencesFromUi(settings);
        else
            PublishPreferencesSnapshot(settings);
    }
    return settings;
}

std::string SanitizeTemplateName(const std::string& name) {
    std::string out = name.empty() ? std::string("Template") : name;
    for (char& c : out)
        if (std::string_view("<>:\"/\\|?*").find(c) != std::string_view::npos) c = '_';
    while (!out.empty() && (out.back() == ' ' || out.back() == '.')) out.pop_back();
    return out.empty() ? std::string("Template") : out;
}

bool IsPathInsideDirectory(const std::string& path, const std::string& folder) {
    if (path.empty() || folder.empty()) return false;
    const fs::path p = fs::path(path).lexically_normal();
    const fs::path f = fs::path(folder).lexically_normal();
    auto pi = p.begin();
    for (auto fi = f.begin(); fi != f.end(); ++fi, ++pi) {
        // A trailing separator leaves an empty last component.
        if (fi->empty() && std::next(fi) == f.end()) break;
        if (pi == p.end() || *pi != *fi) return false;
    }
    return true;
}

void WriteFilteredTemplateProject(const std::string& template_file, const std::string& files_folder,
                                  bool include_audio, bool include_midi) {
    if (include_audio && include_midi) return;
    std::string text;
    if (!ReadRegularFile(template_file, text)) throw std::runtime_error("Cannot open template project for filtering");
    json doc = json::parse(text);
    std::vector<std::string> clip_files;
    if (!include_audio && doc.is_object() && doc.contains("AudioClips") && doc["AudioClips"].is_array()) {
        for (const json& clip : doc["AudioClips"]) {
            if (!clip.is_object()) continue;
            const auto it = clip.find("Filename");
            const std::string name =
                it != clip.end() && it->is_string() ? it->get<std::string>() : std::string();
            if (!name.empty()) clip_files.push_back(name);
        }
        doc["AudioClips"] = json::array();
    }
    if (doc.is_object() && doc.contains("AudioTracks") && doc["AudioTracks"].is_array()) {
        for (json& track : doc["AudioTracks"]) {
            if (!track.is_object()) continue;
            if (!include_audio) {
                track["RmTakeClipIds"] = json::array();
                track["RmTakeCounter"] = 0;
            }
            const auto type = track.find("ContentType");
            const int64_t kind = type != track.end() && type->is_number_integer() ? type->get<int64_t>() : 0;
            if (kind == 1 ? !include_midi : !include_audio) ClearLayers(track);
        }
    }
    if (!WriteFileAtomically(template_file, doc.dump(2)))
        throw std::runtime_error("Cannot write filtered template project");
    if (include_audio) return;
    const fs::path folder = fs::path(files_folder).lexically_normal();
    for (const std::string& name : clip_files) {
        const fs::path relative(name);
        if (relative.is_absolute() || relative.has_root_path()) continue;
        const fs::path target = (folder / relative).lexically_normal();
        if (target == folder || !IsPathInsideDirectory(target.string(), folder.string())) continue;
        std::error_code ec;
        fs::remove(target, ec);
    }
}

json BuildProjectTemplatesStateJson() {
    const SongSettings s = RefreshProjectTemplatesIfChanged(true);
    return json{{"type", "projectTemplates:state"},
                {"projectTemplates", s.projectTemplates},
                {"templatePath", s.default_song_path},
                {"templateBaseDir", GetTemplatesBaseDirectory(s)},
                {"templateIncludeAudioClips", s.templateIncludeAudioClips},
                {"templateIncludeMidiClips", s.templateIncludeMidiClips}};
}

void SendProjectTemplatesStateToWebView(WebView* view) {
    if (view == nullptr) return;
    PostJsonToWebView(view, BuildProjectTemplatesStateJson());
}

bool IsUnderTemplatesFolder(const std::string& path, const std::string& templates_folder) {
    if (path.empty() || templates_folder.empty()) return false;
    const fs::path resolved = Resolved(path);
    const fs::path base = Resolved(templates_folder);
    return resolved != base && IsPathInsideDirectory(resolved.string(), base.string());
}

json RefusedTemplatePreferences(const SongSettings& current, const json& request) {
    if (!request.is_object()) return nullptr;
    const std::string base = GetTemplatesBaseDirectory(current);
    if (const auto it = request.find("templateBaseDir"); it != request.end() && it->is_string()) {
        const std::string folder = it->get<std::string>();
        if (!folder.empty() && Resolved(folder) != Resolved(base))
            return json{{"key", "templateBaseDir"}, {"refused", json::array({folder})}};
    }
    if (const auto it = request.find("projectTemplates"); it != request.end() && it->is_array()) {
        std::set<std::string> held;
        for (const std::string& entry : current.projectTemplates) held.insert(TemplatePathNormalForm(entry));
        json refused = json::array();
        for (const json& entry : *it) {
            if (!entry.is_string()) continue;
            const std::string path = entry.get<std::string>();
            if (path.empty() || held.count(TemplatePathNormalForm(path)) != 0 ||
                IsUnderTemplatesFolder(path, base))
                continue;
            refused.push_back(path);
        }
        if (!refused.empty()) return json{{"key", "projectTemplates"}, {"refused", std::move(refused)}};
    }
    return nullptr;
}

void RegisterProjectTemplateRequestHandlers(WebRequestTable& table) {
    table.BindHandler("projectTemplates:addCurrent", [](const WebRequest& r) {
        const json& m = r.message;
        const auto name = m.find("templateName");
        const std::string requested = name != m.end() && name->is_string() ? name->get<std::string>() : "";
        const auto flag = [&m](const char* key) {
            const auto it = m.find(key);
            return it != m.end() && it->is_boolean() && it->get<bool>();
        };
        const bool audio = flag("includeAudioClips");
        const bool midi = flag("includeMidiClips");
        Schedule(r,
                 [requested, audio, midi](const Asked& asked) { AddCurrent(asked, requested, audio, midi); });
    });
    table.BindHandler("projectTemplates:directory:browse", [](const WebRequest& r) {
        Schedule(r, [](const Asked& asked) {
            const SongSettings settings = GetPreferencesSnapshot();
            ShowFolderPickerForMainShell("Select templates folder", GetTemplatesBaseDirectory(settings),
                                         [asked](std::optional<std::string> folder) {
                                             if (!IsWebViewGenerationCurrent(asked.generation)) return;
                                             if (!folder || folder->empty()) return Cancelled(asked);
                                             Guarded(asked, [&] { SelectTemplatesFolder(asked, *folder); });
                                         });
        });
    });
    table.BindHandler("projectTemplates:refresh", [](const WebRequest& r) {
        Schedule(r, [](const Asked& asked) {
            SongSettings settings = GetPreferencesSnapshot();
            if (RescanProjectTemplates(settings)) PersistPreferencesFromUi(settings);
            Answer(asked, json::object());
            SendProjectTemplatesStateToWebView(ViewOf(asked.generation));
        });
    });
    table.BindHandler("projectTemplates:remove", [](const WebRequest& r) {
        const auto it = r.message.find("templateIndex");
        const int64_t index = it != r.message.end() && it->is_number_integer() ? it->get<int64_t>() : -1;
        Schedule(r, [index](const Asked& asked) {
            SongSettings settings = GetPreferencesSnapshot();
            if (index < 0 || index >= static_cast<int64_t>(settings.projectTemplates.size()))
                return Refuse(asked, "invalidValue", json{{"templateIndex", index}});
            const std::string entry = settings.projectTemplates[static_cast<size_t>(index)];
            const std::string base = GetTemplatesBaseDirectory(settings);
            // Only what lies in the templates folder is deleted: a list entry naming any other file
            // (links and ".." resolved) is no template the program made.
            if (!IsUnderTemplatesFolder(entry, base))
                return Refuse(asked, "outsideTemplatesFolder",
                              json{{"templateIndex", index}, {"path", entry}});
            RemoveTemplateFiles(entry, base);
            settings.projectTemplates.erase(settings.projectTemplates.begin() + index);
            if (settings.default_song_path == entry)
                settings.default_song_path =
                    settings.projectTemplates.empty() ? std::string() : settings.projectTemplates.front();
            PersistPreferencesFromUi(settings);
            Answer(asked, json{{"templateIndex", index}});
            SendProjectTemplatesStateToWebView(ViewOf(asked.generation));
        });
    });
}

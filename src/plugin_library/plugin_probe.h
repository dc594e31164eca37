// The plug-in probe: what one VST 3 binary tells about itself. The plug-in's own code runs only in
// the probe helper, a small executable of ours that the scan starts once per candidate with an
// argument vector and kills when it outlives its time; a plug-in that crashes or hangs while probed
// costs the scan one entry, not the program. The helper runs ProbeVst3Binary on its main thread;
// RunPluginProbeHelper runs on the scan thread.
#pragma once

#include <string>
#include <vector>

#include "plugin_library/plugin_info.h"

// Loads the module, describes its audio class, counts the buses of one initialised component and
// unloads it again. `info` is the record prepared by the caller; `log` gathers the probe's log lines.
// In process: only the probe helper calls it.
PluginInfo ProbeVst3Binary(const std::string& binary, PluginInfo info, std::vector<std::string>& log);

// The helper's answer on standard output: the record's file form plus "failureReason" and "log".
std::string ProbeAnswerText(const PluginInfo& info, const std::vector<std::string>& log);

// Starts `helper` with the binary path, waits at most `timeout_ms` for its answer (then kills it) and
// returns `info` completed by the answer. A helper that cannot be started, crashes, times out or
// answers nonsense leaves `info` invalid with the reason in failureReason.
PluginInfo RunPluginProbeHelper(const std::string& helper, const std::string& binary, PluginInfo info,
                                int timeout_ms, std::vector<std::string>& log);

// True only for a readable ELF image of machine type x86-64 (the form this platform's plug-ins
// take). Never throws; the reason of a false answer is appended to `log`.
bool IsX86_64Binary(const std::string& path, std::vector<std::string>& log);

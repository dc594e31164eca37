// The rule by which the scene chain keeps its steps, for callers that must say what the chain will
// hold before the core thread stores it. Pure; any thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// The steps of `ids` that name one of `rows` scene rows, in their plain "sc<N>" form and order:
// what `Song::set_scene_chain_ids` keeps of them.
std::vector<std::string> NormalizedSceneChainIds(const std::vector<std::string>& ids, int32_t rows);

// Session structure requests of the page: tracks added, deleted (singly or in batches), duplicated and
// moved; scene rows added, deleted, copied, moved and renamed; the scene chain edited and driven.
// User-interface thread.
#pragma once

class WebRequestTable;

void RegisterSessionStructureRequestHandlers(WebRequestTable& table);

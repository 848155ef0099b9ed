// Staged import: the preview stages the upload under a token, the commit imports it.
#pragma once
#include "common/json.h"

JsonReply import_preview(const json::object& body);
JsonReply import_commit(const json::object& body);

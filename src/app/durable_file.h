// Files the program replaces whole in its data folder (config.json, the Caddyfile): the new
// text is written to "<file>.new" beside it, flushed, and renamed over the file in one step,
// then the folder is flushed so that the rename itself survives a power cut. A reader, or a
// crash at any moment, sees the old text or the new one, never a mix or an empty file.
//
// Neither step writes through a link: a link planted at "<file>.new" makes the save fail, and
// one planted in place of the file is replaced by the renamed file, so what either link points
// at is never touched.
//
// The steps themselves are the Env's (writeFileDurably, replaceFile, syncFolder), so a test
// makes any of them fail by overriding it.
//
//   if (auto saved = saveFile(program.env, path, text); !saved) return saved.error();
#pragma once

#include <string>
#include <string_view>

#include "app/env.h"
#include "base/error.h"

namespace kelmot::app {

// Replaces `path` whole with `text` as the banner says, by `env`'s steps. The caller runs it
// inside the Program's `operations.save` (or, for children.json, under the records' own lock),
// so that two overlapping saves of one file cannot mix their bytes in its ".new" file. Fails with
// the write's or the rename's error (the file then keeps its old text). Once the rename has
// happened the save has succeeded: a folder that cannot be flushed afterwards is written to the
// program log, not returned. Any thread; takes no lock of the state lock's.
Status saveFile(Env& env, const std::string& path, std::string_view text);

}  // namespace kelmot::app

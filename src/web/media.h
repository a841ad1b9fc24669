// The live dashboard's distributions, texts and images, read from the run
// directory's events.jsonl (store/media_export.h's read_media).
//
// Routes, both GET and HEAD only and behind the same tokens and roles as the
// rest of the dashboard (they sit inside the router that security wraps):
//  - /media?kind=texts      {"texts":[{"name","step","text"}...]}
//  - /media?kind=images     {"images":[{"name","step","width","height",
//                            "format","size","digest"}...]} (digest: the 64
//                            lower-case hex digits, without "sha256:")
//  - /media?kind=distributions
//                           {"distributions":[{"name","step","edges",
//                            "counts","min","max","sum","count"}...]}
//    each in file order;
//  - /media?kind=counts     {"distributions":N,"texts":N,"images":N}, for a
//                            page to ask again for a kind only once it grew;
//    400 naming `kind` for anything else.
//  - /media/image?digest=HEX  the bytes of media/HEX.png or .jpg, with its
//    own content type (image/png, image/jpeg) and nosniff. Only a digest of
//    64 lower-case hex digits that an IMAGE line of events.jsonl names, whose
//    file (a regular file of at most core::kMaxImageBytes) starts with the
//    magic bytes of the format that line says, is read;
//    anything else is 404. No other part of the request reaches a path.
// The documents are built on the server's builder thread within its answer
// budget (Response::deferred). What was read is kept and read again only
// once events.jsonl has grown or changed (it is append-only while a run
// records).
#pragma once

#include <filesystem>

#include "web/router.h"

namespace zilk::web {

Router with_media(Router next, std::filesystem::path run_dir);

}  // namespace zilk::web

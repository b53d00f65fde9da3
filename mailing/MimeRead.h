// Reading a MIME message through GMime: the parser, reference-counted
// objects freed on scope exit, and the decoded content of a part.
#pragma once

#include <gmime/gmime.h>

#include <memory>
#include <string>
#include <string_view>

namespace zarvo {

// GMime's tables, set up once for the process.
void InitGMime();

struct TUnref {
    void operator()(void* p) const {
        if (p) g_object_unref(p);
    }
};
template <class T>
using TRef = std::unique_ptr<T, TUnref>;

// The message in bytes; null when GMime finds no message in them.
TRef<GMimeMessage> ParseMessage(std::string_view bytes);

// A leaf part's content with its transfer encoding undone.
std::string PartBytes(GMimePart* part);

// A text part's text in UTF-8 (other leaf parts: their bytes).
std::string PartText(GMimeObject* object);

bool IsType(GMimeObject* object, const char* type, const char* subtype);

}  // namespace zarvo

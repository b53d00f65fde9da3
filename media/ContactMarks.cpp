// The marks file: a signature line, then tagged records (tag and length, 16
// bits each, little-endian, then the value). A mark's value is its time (64
// bits), the address's length (16 bits), the address and the note.
#include "media/ContactMarks.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/BuiltinTexts.h"
#include "base/ByteOrder.h"
#include "mailmodel/MailAddress.h"
#include "media/ContactImport.h"

namespace zarvo {

namespace {

constexpr std::string_view kSignature = "Zarvo directory marks 1\n";
constexpr std::uint16_t kTagUnsubscribed = 0x0901;
constexpr std::uint16_t kTagLeft = 0x0902;
constexpr std::size_t kMaxMarksFile = 64u * 1024 * 1024;

// Marks go by the address's key: its spellings (a domain in U-labels or
// A-labels, letters in either case) are one address.
std::string Comparable(std::string_view a) {
    while (!a.empty() && (a.front() == ' ' || a.front() == '<')) a.remove_prefix(1);
    while (!a.empty() && (a.back() == ' ' || a.back() == '>')) a.remove_suffix(1);
    return MailAddressKey(a);
}

}  // namespace

std::uint8_t TContactMarks::MarkOf(std::string_view address) const {
    const TMarkedAddress* m = Find(address);
    return m ? m->mark : static_cast<std::uint8_t>(cmNone);
}

const TMarkedAddress* TContactMarks::Find(std::string_view address) const {
    const std::string a = Comparable(address);
    if (a.empty()) return nullptr;
    for (const TMarkedAddress& m : entries_)
        if (m.address == a) return &m;
    return nullptr;
}

void TContactMarks::Set(std::string_view address, std::uint8_t mark, std::int64_t time, std::string_view note) {
    const std::string a = Comparable(address);
    if (a.empty() || mark == cmNone) return;
    for (TMarkedAddress& m : entries_) {
        if (m.address != a) continue;
        m.mark = mark;
        m.time = time;
        m.note = std::string(note);
        return;
    }
    entries_.push_back({a, mark, time, std::string(note)});
}

bool TContactMarks::Lift(std::string_view address) {
    const std::string a = Comparable(address);
    const auto at = std::find_if(entries_.begin(), entries_.end(), [&](const TMarkedAddress& m) { return m.address == a; });
    if (at == entries_.end()) return false;
    entries_.erase(at);
    return true;
}

std::string ContactMarksPath(const std::string& directoryPath) {
    return directoryPath + ".marks";
}

bool LoadContactMarks(const std::string& directoryPath, TContactMarks* marks) {
    *marks = TContactMarks{};
    const std::string path = ContactMarksPath(directoryPath);
    if (::access(path.c_str(), F_OK) != 0 && errno == ENOENT) return true;
    std::string bytes, error;
    if (!ReadWholeFile(path, bytes, error) || bytes.size() > kMaxMarksFile) return false;
    if (!std::string_view(bytes).starts_with(kSignature)) return false;
    std::size_t at = kSignature.size();
    while (at + 4 <= bytes.size()) {
        const auto tag = static_cast<std::uint16_t>(GetLe(bytes, at, 2));
        const auto n = static_cast<std::size_t>(GetLe(bytes, at + 2, 2));
        if (at + 4 + n > bytes.size()) return false;
        const std::string_view value(bytes.data() + at + 4, n);
        if ((tag == kTagUnsubscribed || tag == kTagLeft) && n >= 10) {
            const std::size_t len = static_cast<std::size_t>(GetLe(value, 8, 2));
            if (10 + len <= n) {
                marks->Set(value.substr(10, len), tag == kTagUnsubscribed ? cmUnsubscribed : cmLeft,
                           static_cast<std::int64_t>(GetLe(value, 0, 8)), value.substr(10 + len));
            }
        } else if (tag != kTagUnsubscribed && tag != kTagLeft) {
            marks->unknown_.append(bytes, at, 4 + n);
        }
        at += 4 + n;
    }
    return at == bytes.size();
}

bool SaveContactMarks(const std::string& directoryPath, const TContactMarks& marks) {
    const std::string path = ContactMarksPath(directoryPath);
    if (marks.Empty()) return ::unlink(path.c_str()) == 0 || errno == ENOENT;
    std::string out(kSignature);
    for (const TMarkedAddress& m : marks.Entries()) {
        const std::string_view address = std::string_view(m.address).substr(0, 1024);
        const std::string_view note = std::string_view(m.note).substr(0, 4096);
        PutLe(out, m.mark == cmLeft ? kTagLeft : kTagUnsubscribed, 2);
        PutLe(out, 10 + address.size() + note.size(), 2);
        PutLe(out, static_cast<std::uint64_t>(m.time), 8);
        PutLe(out, address.size(), 2);
        out += address;
        out += note;
    }
    out += marks.unknown_;
    return WriteWholeFile(path, out);
}

std::uint8_t ContactMark(const TContactMarks& marks, const TMediaContact& contact) {
    return marks.MarkOf(SlotText(contact.EMail));
}

THeldContacts::THeldContacts(TMediaDirectory* dir, const TContactMarks& marks) : dir_(dir) {
    if (marks.Entries().empty()) return;
    for (std::int32_t i = 0; i < dir->Count(); ++i) {
        TMediaContact* c = dir->Items(i);
        if (c->State != rsSelected || ContactMark(marks, *c) == cmNone) continue;
        c->State = rsUnselected;
        held_.push_back(i);
    }
}

void THeldContacts::Restore() {
    for (std::int32_t i : held_)
        if (i < dir_->Count() && dir_->Items(i)->State == rsUnselected) dir_->Items(i)->State = rsSelected;
    held_.clear();
}

const char* MarkWord(std::uint8_t mark) {
    switch (mark) {
        case cmUnsubscribed: return Txt(txMarkUnsubscribed);
        case cmLeft: return Txt(txMarkLeft);
        default: return "";
    }
}

}  // namespace zarvo

// The e-mail address syntax check.
#include "net/MailAddress.h"

#include <gtest/gtest.h>

#include <string>

using namespace zarvo;

TEST(IsValidMailAddress, Table) {
    // The valid rows show single dots inside the local part and a domain of at least two labels. A
    // label may hold digits and inner hyphens but not begin with either, so "a1.b2" passes and
    // "1example.com" fails. The rows with CR LF matter most: such an address could add a command
    // line of its own to the SMTP dialogue.
    struct Case { std::string text; int valid; } cases[] = {
        {"a@b.c", 1},
        {"first.last@example.com", 1},
        {"!#$%&'*+-/=?^_`{|}~@example.org", 1},
        {"x@my-host.sub2.example.net", 1},
        {"x@a1.b2", 1},
        {"", 0},
        {"no-at-sign", 0},
        {"@example.com", 0},
        {".a@example.com", 0},
        {"a.@example.com", 0},
        {"a..b@example.com", 0},
        {"a b@example.com", 0},
        {"a,b@example.com", 0},
        {"\"a\"@example.com", 0},
        {"caf\xC3\xA9@example.com", 0},
        {"a@localhost", 0},
        {"a@.example.com", 0},
        {"a@example.com.", 0},
        {"a@example..com", 0},
        {"a@1example.com", 0},
        {"a@-example.com", 0},
        {"a@example-.com", 0},
        {"a@exa_mple.com", 0},
        {"a@192.168.0.1", 0},
        {"a@[127.0.0.1]", 0},
        {"a@b@example.com", 0},
        {"a\r\n@example.com", 0},
        {"a@example.com\r\nRCPT TO:<b@example.com>", 0},
        {" a@example.com", 0},
        {"Name <a@example.com>", 0},
    };
    for (const auto& c : cases) EXPECT_EQ(IsValidMailAddress(c.text.c_str()), c.valid) << c.text;
    EXPECT_EQ(IsValidMailAddress(nullptr), 0);
}

TEST(IsValidMailAddress, CharacterClasses) {
    for (int b = 0; b < 256; ++b) {
        bool special = b <= 0x1F || b == 0x7F || b == ' ' || std::string("<>()[]\\.,;:@\"").find(char(b)) != std::string::npos;
        EXPECT_EQ(IsSpecialChar(static_cast<unsigned char>(b)), special ? 1 : 0) << b;
        // Bytes from 0x80 up belong to neither class: 0xE9 gives 0 from both functions. The dot
        // counts as special, so the address check has to allow it between atoms separately.
        EXPECT_EQ(IsAtomChar(static_cast<unsigned char>(b)), (b >= 0x21 && b <= 0x7E && !special) ? 1 : 0) << b;
    }
}

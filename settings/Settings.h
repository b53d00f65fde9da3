// The settings record and its file in the program's folder.
#pragma once

#include <cstdint>
#include <string>

#include "net/MailKind.h"
#include "net/SmtpSecure.h"

namespace zarvo {

struct TSettings {
    char SmtpServer[256];
    std::uint16_t ServerPort;
    std::int32_t GroupSize;
    std::uint8_t TestMode;
    char TestAddress[256];
    std::uint8_t MailKind;  // TMailKind: mkPlain or mkHtml
    // The first two of the file's four reserved places carry the connection's
    // security and the login switch; files from before hold 0 there, the
    // plain session without login.
    std::uint16_t Security;  // TSmtpSecurity
    std::uint16_t UseAuth;   // flag: log in to the server
    std::uint16_t Reserved3, Reserved4;
    char LastProject[260];
    std::uint8_t ShowAbout;
    std::uint16_t Reserved5;
    // Appended after Reserved5, where a reader of the older format stops.
    char SmtpUser[256];  // the login's user name; the password is never in this file

    // Sending outcomes (extension records 0x01xx). Time limits in milliseconds.
    std::uint32_t GreetingLimitMs;   // the connection and the greeting
    std::uint32_t CommandLimitMs;    // each command's reply
    std::uint32_t DataStartLimitMs;  // DATA's 354
    std::uint32_t DataBlockLimitMs;  // each block of message text
    std::uint32_t DataEndLimitMs;    // the reply to the end of the message
    std::uint32_t HandshakeLimitMs;  // a TLS handshake
    std::uint16_t Retries;           // rounds of retrying the deferred contacts
    std::uint32_t RetryWaitMs;       // the wait before the first retry; it doubles after each
    std::uint16_t Reconnects;        // new connections after a lost one, in one run
    // Where the main window and the text viewer were last (in the extension);
    // a width of 0 means never placed: the designed size, centred.
    std::int32_t MainLeft, MainTop, MainWidth, MainHeight;
    std::uint8_t MainMaximized;
    std::int32_t ViewerLeft, ViewerTop, ViewerWidth, ViewerHeight;
    // In the extension:
    char GreetingName[256];        // the EHLO name; empty: the machine's name or the address literal
    char ReplyTo[256];             // empty: no Reply-To
    char UnsubscribeAddress[256];  // empty: the sender's address
    std::uint8_t Unsubscribe;      // 1: List-Unsubscribe and the footer line that says how
    // In the extension: the attachments' total above which a run asks first
    // (bytes; 0: never asks).
    std::uint64_t AttachmentLimit;
    // In the extension: speed. Pipelining and chunking are used when the
    // server offers them and the switch is 1; the window bounds what is in
    // flight unanswered; Connections spreads the groups over that many
    // sessions at once (1 to 8).
    std::uint8_t Pipelining;
    std::uint8_t Chunking;
    std::uint16_t PipelineWindow;   // transactions in flight at most
    std::uint32_t PipelineBytes;    // unacknowledged bytes at most
    std::uint8_t Connections;
    // In the extension: the newsroom, where "Publish" puts the release. The
    // target is "sftp://user@host:port/folder", "ftps://user@host:port/folder"
    // or an absolute folder (empty: none); the base address is the folder's
    // public address. With NewsroomLinks 1 the messages link the press kit
    // there instead of attaching it.
    char NewsroomTarget[1024];
    char NewsroomUrl[1000];
    std::uint8_t NewsroomLinks;
    char NewsroomKey[1024];         // SFTP: the private key file; empty: the password
    char NewsroomKnownHosts[1024];  // SFTP: the known-hosts file; empty: ~/.ssh/known_hosts
    // In the extension: signing in. AuthMethod says how a login goes when
    // UseAuth is on (TAuthMethod); the rest names the OAuth 2.0 provider and
    // this program's registration there. No token is ever kept here: the
    // refresh token lives in the desktop's secret store beside the password.
    std::uint8_t AuthMethod;
    char Preset[64];              // the provider preset last chosen; empty: none
    std::uint8_t OAuthProvider;   // TOAuthProvider
    char OAuthIssuer[256];        // an OpenID Connect issuer (for opOidc)
    char OAuthClientId[256];      // empty: the program's own registration, where one exists
    char OAuthClientSecret[256];  // an installed application's "secret", which is public by design
    char OAuthScope[256];         // empty: the provider's usual scopes
    // In the extension: the mailbox that returned mail is read from, and the
    // copy of each release in its Sent folder. An empty server: none is set.
    char ImapServer[256];
    std::uint16_t ImapPort;     // 993: TLS from the first byte; 143: STARTTLS
    std::uint8_t ImapSecurity;  // TImapSecurity
    char ImapUser[256];         // empty: the sending login's user
    std::uint8_t SentCopy;      // 1: a real run files one copy in Sent
    // One-click unsubscribe (RFC 8058): the organisation's own HTTPS address,
    // with {address} and {token}; empty: the mailto link only.
    char UnsubscribeUrl[256];
    // The key of the one-click tokens (hex), made when the address is set.
    char UnsubscribeKey[72];
    // 1: the window checks the mailbox by itself when it opens a project at
    // start that a run reached someone with in the last days.
    std::uint8_t CheckOnStart;
    // The folder that the messages a check handled are moved to (levels
    // parted by '/'); empty: they stay where they are.
    char MoveTo[256];
    // In the extension: the sender identity that a new release starts from
    // (the contact block of the release pages).
    char SenderName[256];
    char SenderCompany[256];
    char SenderEmail[256];
    char SenderPhone[256];
    char SenderWeb[1000];
    // In the extension: the provider's limits on sending, which a run keeps
    // to (0: no limit). A preset fills them in from the provider's figures.
    std::uint32_t LimitMessagesPerSecond;
    std::uint32_t LimitMessagesPerMinute;
    std::uint32_t LimitMessagesPerDay;
    std::uint32_t LimitRecipientsPerDay;  // over any 24 hours
    std::uint32_t LimitRecipientsPerMessage;
    std::uint8_t LimitConnections;        // caps Connections
    // In the extension: the sending hours, kept to when WindowEnabled is 1.
    // Minutes after local midnight (an until at or before from is on the
    // next day); the days a stretch starts on as a mask, bit 0 Monday.
    std::uint8_t WindowEnabled;
    std::uint16_t WindowFrom, WindowUntil;
    std::uint8_t WindowDays;

    // Behind SmtpUser: the extension, a list of tagged records (see
    // ExtensionFields in Settings.cpp). Records whose tag this version does not
    // know are kept here as read and written back unchanged.
    std::uint16_t UnknownExtensionLength;
    unsigned char UnknownExtension[4096];
};

// The tags of the extension's records. Each feature takes its tags from its
// own block, so that features added side by side never share a number; a tag,
// once given out, is never used for anything else.
enum TSettingsTag : std::uint16_t {
    // 0x01xx: sending outcomes (retries, time limits)
    stGreetingLimit = 0x0101,
    stCommandLimit = 0x0102,
    stDataStartLimit = 0x0103,
    stDataBlockLimit = 0x0104,
    stDataEndLimit = 0x0105,
    stHandshakeLimit = 0x0106,
    stRetries = 0x0107,
    stRetryWait = 0x0108,
    stReconnects = 0x0109,
    // 0x02xx: mail that receiving systems trust (greeting name, headers)
    stGreetingName = 0x0201,
    stReplyTo = 0x0202,
    stUnsubscribeAddress = 0x0203,
    stUnsubscribe = 0x0204,
    // 0x03xx: the desktop (window geometry, paths)
    stMainLeft = 0x0301,
    stMainTop = 0x0302,
    stMainWidth = 0x0303,
    stMainHeight = 0x0304,
    stMainMaximized = 0x0305,
    stViewerLeft = 0x0306,
    stViewerTop = 0x0307,
    stViewerWidth = 0x0308,
    stViewerHeight = 0x0309,
    // 0x04xx: the media directory and the selection
    // 0x05xx: the press kit (attachments, scheduling)
    stAttachmentLimit = 0x0501,
    // 0x06xx: speed (pipelining, connections)
    stPipelining = 0x0601,
    stChunking = 0x0602,
    stPipelineWindow = 0x0603,
    stPipelineBytes = 0x0604,
    stConnections = 0x0605,
    // 0x0Axx: the newsroom (publishing the release, links in the mail)
    stNewsroomTarget = 0x0A01,
    stNewsroomUrl = 0x0A02,
    stNewsroomLinks = 0x0A03,
    stNewsroomKey = 0x0A04,
    stNewsroomKnownHosts = 0x0A05,
    // 0x07xx: signing in (login method, provider presets, OAuth 2.0)
    stAuthMethod = 0x0701,
    stPreset = 0x0702,
    stOAuthProvider = 0x0703,
    stOAuthIssuer = 0x0704,
    stOAuthClientId = 0x0705,
    stOAuthClientSecret = 0x0706,
    stOAuthScope = 0x0707,
    // 0x09xx: what comes back (the mailbox, the Sent copy)
    stImapServer = 0x0901,
    stImapPort = 0x0902,
    stImapSecurity = 0x0903,
    stImapUser = 0x0904,
    stSentCopy = 0x0905,
    stUnsubscribeUrl = 0x0906,
    stUnsubscribeKey = 0x0907,
    stCheckOnStart = 0x0908,
    stMoveTo = 0x0909,
    // 0x0Cxx: the window (the sender identity of a new release)
    stSenderName = 0x0C01,
    stSenderCompany = 0x0C02,
    stSenderEmail = 0x0C03,
    stSenderPhone = 0x0C04,
    stSenderWeb = 0x0C05,
    // 0x08xx: the pace (the provider's sending limits)
    stLimitMessagesPerSecond = 0x0801,
    stLimitMessagesPerMinute = 0x0802,
    stLimitMessagesPerDay = 0x0803,
    stLimitRecipientsPerDay = 0x0804,
    stLimitRecipientsPerMessage = 0x0805,
    stLimitConnections = 0x0806,
    stWindowEnabled = 0x0807,
    stWindowFrom = 0x0808,
    stWindowUntil = 0x0809,
    stWindowDays = 0x080A,
    stReservedForTests = 0xFFF0,
};

// Many servers refuse messages above 10 MB.
constexpr std::uint64_t kDefaultAttachmentLimit = 10ull * 1024 * 1024;

// A bound on transactions in flight that the bytes in flight, sized to the link,
// reach first: 16 left a session across 30 ms far below what the link carried.
constexpr std::uint16_t kDefaultPipelineWindow = 1000;
constexpr std::uint32_t kDefaultPipelineBytes = 1024 * 1024;
constexpr std::uint8_t kMaxConnections = 8;

// How a login goes when UseAuth is on.
enum TAuthMethod : std::uint8_t {
    amPassword = 0,  // AUTH PLAIN or LOGIN with the password from the secret store
    amOAuth = 1,     // SASL XOAUTH2 or OAUTHBEARER with a token from a sign-in
};

// Whose sign-in the OAuth login uses.
enum TOAuthProvider : std::uint8_t {
    opMicrosoft = 0,  // Microsoft 365 and Outlook.com
    opGoogle = 1,     // Gmail and Google Workspace
    opOidc = 2,       // any other OpenID Connect provider, by its issuer
};

void SetDefaultSettings(TSettings* settings);

// Settings beyond the version-1 record go into the extension: one record per
// field, written only when the field differs from its default, so that a user
// who never changes a new setting keeps the older file byte for byte. A record
// is: tag (16 bits), length (16 bits), then the value (a number of the field's
// size, little-endian, or the text of a text field).

// Reads the file over what the record holds. True when the file was opened and
// carried the signature. A stored GroupSize below 1 is read as 1, a MailKind
// other than 0 as mkHtml. A Security that is none of the choices stays as
// stored (see SecurityChoice), so that saving writes it back unchanged. An
// older file, which ends after Reserved5, leaves SmtpUser as it was.
bool LoadSettings(TSettings* settings, const std::string& path);

// The security that a stored Security asks for. A value that is none of the
// choices (a later version's choice, or a damaged file) asks for STARTTLS,
// never for the plain session: a run then goes encrypted or not at all, and a
// login is never sent in the clear.
TSmtpSecurity SecurityChoice(std::uint16_t stored);

// True only when the whole file reached the disk; the old file is untouched
// otherwise. SmtpUser is appended only when it is not empty, so that a user
// who does not log in keeps the file of the older format byte for byte.
bool SaveSettings(const TSettings* settings, const std::string& path);

}  // namespace zarvo

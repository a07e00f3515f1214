#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "cert/PVX509Decoder.h"
#include "host/MessageChannel.h"
#include "platform/Codec.h"
#include "support/FrameIo.h"
#include "support/TestCerts.h"
#include "support/TokenFixture.h"

namespace {

using namespace std::string_literals;

constexpr const char* kDocuments[] = {"README.md", "docs/INTEGRATION.md", "docs/INSTALL.md"};
// The documents that have tables of answers.
constexpr const char* kAnswerTables[] = {"docs/INTEGRATION.md", "docs/INSTALL.md"};
const std::string kPrefix = "PVHost Error: ";
// A table of answers says so in its first heading.
const std::string kAnswerHeading = "(after \"PVHost Error: \")";

// Answers that the documents rightly name but that no test brings about: the host gives it when
// the memory for the list of the token's slots runs out.
const std::set<std::string> kNotProvoked = {"Can't allocate enough memory"};

struct Quoted {
    std::string document;
    std::string text;
};

std::string Read(const std::string& document) {
    std::ifstream in(std::filesystem::path(PV_SOURCE_DIR) / document);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The `...` and "..." spans of one line of Markdown; a span in backticks that is itself quoted
// loses its quotes.
std::vector<std::string> Spans(const std::string& line) {
    std::vector<std::string> spans;
    for (size_t at = 0; at < line.size(); ++at) {
        if (line[at] != '`' && line[at] != '"') continue;
        const size_t end = line.find(line[at], at + 1);
        if (end == std::string::npos) break;
        std::string span = line.substr(at + 1, end - at - 1);
        if (span.size() >= 2 && span.front() == '"' && span.back() == '"')
            span = span.substr(1, span.size() - 2);
        spans.push_back(span);
        at = end;
    }
    return spans;
}

std::vector<std::string> Cells(const std::string& row) {
    std::vector<std::string> cells;
    std::stringstream in(row.substr(1));
    for (std::string cell; std::getline(in, cell, '|');) cells.push_back(cell);
    return cells;
}

// The answers that a document quotes: every quoted text in the first column of a table of
// answers, and every quoted text anywhere that starts with the failures' prefix.
std::vector<Quoted> AnswersQuotedIn(const std::string& document) {
    std::vector<Quoted> quoted;
    std::istringstream lines(Read(document));
    bool inAnswerTable = false;
    for (std::string line; std::getline(lines, line);) {
        const bool row = line.starts_with("|");
        if (!row) inAnswerTable = false;
        if (row && !inAnswerTable && Cells(line).front().find(kAnswerHeading) != std::string::npos)
            inAnswerTable = true;
        else if (inAnswerTable && !line.starts_with("|---"))
            for (const std::string& span : Spans(Cells(line).front()))
                quoted.push_back({document, span});
        for (const std::string& span : Spans(line))
            if (span.starts_with(kPrefix) && span.size() > kPrefix.size())
                quoted.push_back({document, span.substr(kPrefix.size())});
    }
    return quoted;
}

// Whether `answer` holds `text`, in which "..." stands for any text and a placeholder in
// capitals (N, ID, NAME, CODE, PATH, THUMBPRINT) for any text of at least one character.
bool Holds(const std::string& answer, const std::string& text) {
    static const std::set<std::string> kPlaceholders = {"N",    "ID",   "NAME",
                                                        "CODE", "PATH", "THUMBPRINT"};
    auto isUpper = [](char c) { return c >= 'A' && c <= 'Z'; };
    auto isDigitOrUnderscore = [](char c) { return (c >= '0' && c <= '9') || c == '_'; };
    auto isWordByte = [&](char c) {
        return isUpper(c) || (c >= 'a' && c <= 'z') || isDigitOrUnderscore(c);
    };
    size_t from = 0;  // where the next literal part may start in the answer
    size_t gap = 0;   // how many characters a wildcard before it needs
    std::string literal;
    auto place = [&] {
        if (literal.empty()) return true;
        const size_t at = answer.find(literal, from + gap);
        if (at == std::string::npos) return false;
        from = at + literal.size();
        gap = 0;
        literal.clear();
        return true;
    };
    for (size_t i = 0; i < text.size();) {
        if (text.compare(i, 3, "...") == 0) {
            if (!place()) return false;
            i += 3;
            continue;
        }
        size_t word = i;
        while (word < text.size() && isUpper(text[word])) ++word;
        const bool startsWord =
            i == 0 || !(isUpper(text[i - 1]) || isDigitOrUnderscore(text[i - 1]));
        const bool bounded = startsWord && (word == text.size() || !isWordByte(text[word]));
        if (word > i && bounded && kPlaceholders.count(text.substr(i, word - i))) {
            if (!place()) return false;
            gap = 1;
            i = word;
            continue;
        }
        literal += text[i++];
    }
    return place() && answer.size() >= from + gap;
}

TEST(DocumentedAnswersMatching, PlaceholdersAndEllipsesStandForText) {
    EXPECT_TRUE(Holds("Error in GetTokenPvtKey(): x", "Error in GetTokenPvtKey(): ..."));
    EXPECT_TRUE(Holds("Request of 70 bytes exceeds", "Request of N bytes exceeds"));
    EXPECT_TRUE(Holds("[CKR_ERROR in C_Sign] ErrCode = 0x00000032.", "... 0x00000032."));
    EXPECT_TRUE(Holds("List: AB12", "List: THUMBPRINT"));
    EXPECT_FALSE(Holds("List: ", "List: THUMBPRINT"));
    EXPECT_FALSE(Holds("Error  in GetSelCertFromToken(): x", "Error  in GetTokenCertList(): ..."));
    EXPECT_FALSE(Holds("Request of bytes", "Request of N bytes"));
    EXPECT_TRUE(Holds("Private Key NOT Found", "Private Key NOT Found"));
    EXPECT_FALSE(Holds("Private Key Found", "Private Key NOT Found"));
}

// Runs the host into every answer that the documents quote, in as many host processes as the
// token's states need, and keeps the text of each answer.
class DocumentedAnswersTest : public TokenFixture {
  protected:
    void SetUp() override {
        TokenFixture::SetUp();
        digest = Codec::Base64Encode(TestCerts::Digest(BytesOf("document"), "SHA256"));
        thumbprint = PVX509Decoder().GetX509CertDetails(signer.der.data(),
                                                        signer.der.size())["CertThumbPrint"];
    }

    std::unique_ptr<HostRunner> NewHost(const Json& slots, const Json& faults = Json::array()) {
        Configure(slots, faults);
        auto host = std::make_unique<HostRunner>();
        EXPECT_TRUE(host->LoadModule(MockModule::Path()).success);
        return host;
    }

    void Keep(const std::string& result) {
        answers.push_back(result.starts_with(kPrefix) ? result.substr(kPrefix.size()) : result);
    }

    void Ask(HostRunner& host, const std::string& input) {
        for (const std::string& frame : host.Serve(input)) Keep(Json::parse(frame)["result"]);
    }
    void Ask(HostRunner& host, const Json& request) { Ask(host, FrameIo::Frame(request.dump())); }
    // A request whose window the user answers by choosing the signer and whose PIN dialog, if
    // any, by typing the PIN.
    void Sign(HostRunner& host, const Json& request) {
        host.ui.QueueChoose("signer");
        host.ui.QueuePin(kPin);
        Ask(host, request);
    }

    static Json Select() { return {{"action", "GetSelCertFromToken"}}; }
    static Json Gst(const char* algorithm) {
        return {{"action", "GSTReturnSign"}, {"hash", "return"}, {"hashAlgorithm", algorithm}};
    }
    static Json It(const std::string& hash) {
        return {{"action", "ITReturnSign"}, {"hash", hash}, {"hashAlgorithm", "SHA256"}};
    }
    Json Pdf(const std::string& hash, const std::string& thumb) const {
        return {{"action", "PdfSignFromToken"},
                {"hash", hash},
                {"certThumbPrint", thumb},
                {"hashAlgorithm", "SHA256"}};
    }
    static Json Auth(const char* algorithm) {
        return {
            {"action", "SignAuthToken"}, {"authToken", "challenge"}, {"hashAlgorithm", algorithm}};
    }
    Json Slot(const Json& objects, const Json& extra = Json::object()) const {
        Json slot = {{"id", 1}, {"pin", kPin}, {"objects", objects}};
        slot.update(extra);
        return slot;
    }

    void AnswersOfRequests();
    void AnswersOfStatesNoRequestMakes();
    void AnswersOfTheToken();
    void AnswersOfCertificatesThatCannotSign();

    std::string digest, thumbprint;
    std::vector<std::string> answers;
};

void DocumentedAnswersTest::AnswersOfRequests() {
    {
        HostRunner noModule;
        Ask(noModule, Select());
    }
    auto host = NewHost(Json::array({StandardSlot()}));
    Ask(*host, Pdf(digest, thumbprint));
    host->ui.QueueCancel();
    Ask(*host, Select());
    host->ui.QueueDoubleClick(-1);
    Ask(*host, Select());
    host->ui.QueueChoose("signer");
    Ask(*host, Gst("SHA256"));  // no PIN typed
    host->ui.QueueChoose("signer");
    host->ui.QueuePin("0000");
    Ask(*host, Gst("SHA256"));
    host->ui.QueueChoose("signer");
    Ask(*host, Gst("MD5"));
    Ask(*host, It("not base64!"));
    Ask(*host, It(Codec::Base64Encode(Bytes(20, 1))));
    Ask(*host, Pdf("@@@@", thumbprint));
    Ask(*host, Auth("MD5"));
    Ask(*host, Json{{"action", "SignXML"}});
    Ask(*host, Json{{"action", "Ping"}});
    Ask(*host,
        Json{{"action", "Ping"}, {"text", std::string(MessageChannel::kMaxResponseBytes, 'q')}});
    Ask(*host, FrameIo::Length(MessageChannel::kMaxRequestBytes + 1));
}

// A record without its certificate, or with one that cannot be read, a list that changed while
// the window was open, and a request object that the reader never makes.
void DocumentedAnswersTest::AnswersOfStatesNoRequestMakes() {
    auto host = NewHost(Json::array({StandardSlot()}));
    host->ui.QueueChoose("signer");
    Ask(*host, Select());
    // The records the host signs from, as the window listed them.
    TokenAccess& access = host->Host().Access();
    auto setCert = [&](const std::string& cert) {
        TokenListing listing = access.Listing();
        auto record =
            std::find_if(listing.records.begin(), listing.records.end(),
                         [&](const Json& r) { return r["CertThumbPrint"] == thumbprint; });
        ASSERT_NE(record, listing.records.end());
        (*record)["Cert"] = cert;
        access.KeepListing(listing);
    };
    setCert("");
    Ask(*host, Pdf(digest, thumbprint));
    setCert(Codec::Base64Encode(BytesOf("not a certificate")));
    Ask(*host, Pdf(digest, thumbprint));
    host->ui.QueueChoose("signer");
    Ask(*host, Gst("SHA256"));
    TokenListing emptied = access.Listing();
    emptied.records = Json::array();
    access.KeepListing(emptied);
    host->ui.QueueChoose("signer");
    Ask(*host, Select());
    Keep(host->Host()
             .ProcessInMessage(Json{{"action", "Ping"}, {"text", Json::array({"\xFF"})}})
             .text);
}

void DocumentedAnswersTest::AnswersOfTheToken() {
    auto fault = [](const char* fn, CK_RV rv) { return Json::array({{{"fn", fn}, {"rv", rv}}}); };
    const Json standard = Json::array({StandardSlot()});
    Ask(*NewHost(Json::array({Slot(Json::array(), {{"token", false}})})), Select());
    Ask(*NewHost(standard, fault("C_Initialize", CKR_GENERAL_ERROR)), Select());
    Ask(*NewHost(standard, fault("C_OpenSession", CKR_TOKEN_NOT_RECOGNIZED)), Select());
    Ask(*NewHost(standard, fault("C_FindObjects", CKR_DEVICE_ERROR)), Select());
    Sign(*NewHost(standard, fault("C_Login", CKR_PIN_LOCKED)), Gst("SHA256"));
    for (CK_RV rv : {CKR_DEVICE_ERROR, CKR_DEVICE_REMOVED, CKR_SESSION_HANDLE_INVALID,
                     CKR_TOKEN_NOT_PRESENT}) {
        auto host = NewHost(standard, fault("C_Sign", rv));
        Sign(*host, Auth("SHA256"));
        Sign(*host, It(digest));
    }
    Sign(*NewHost(Json::array({Slot(Json::array({CertObject(signer, "signer\0"s)}))})),
         Gst("SHA256"));
    Sign(*NewHost(Json::array(
             {Slot(Json::array({CertObject(signer, "signer\0"s), KeyObject(ca, "signer\0"s)}))})),
         Auth("SHA256"));
}

// An EC key with an action that has no EC form, or on a token without CKM_ECDSA, a key of
// another type, and the thumbprint of a CA certificate.
void DocumentedAnswersTest::AnswersOfCertificatesThatCannotSign() {
    const TestCerts::Cert ec = TestCerts::Make(
        {.commonName = "EC Signer", .key = TestCerts::EcKey("P-256"), .issuer = &ca});
    std::shared_ptr<EVP_PKEY> edKey(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"), EVP_PKEY_free);
    const TestCerts::Cert ed =
        TestCerts::Make({.commonName = "Edwards Signer", .key = edKey, .issuer = &ca});
    Json slot = StandardSlot();
    slot["objects"].push_back(CertObject(ec, "ec\0"s));
    slot["objects"].push_back(KeyObject(ec, "ec\0"s));
    slot["objects"].push_back(CertObject(ed, "ed\0"s));
    auto host = NewHost(Json::array({slot}));
    host->ui.QueueChoose("ec");
    Ask(*host, It(digest));
    host->ui.QueueChoose("ed");
    Ask(*host, Auth("SHA256"));
    Ask(*host, Pdf(digest, PVX509Decoder().GetX509CertDetails(ca.der.data(),
                                                              ca.der.size())["CertThumbPrint"]));
    slot["mechanisms"] = Json::array({CKM_RSA_PKCS, CKM_SHA256_RSA_PKCS});
    auto withoutEcdsa = NewHost(Json::array({slot}));
    withoutEcdsa->ui.QueueChoose("ec");
    Ask(*withoutEcdsa, Gst("SHA256"));
}

// Every answer that a document quotes must be one that the host gives, in its words, so that
// a caller who matches on it finds it.
TEST_F(DocumentedAnswersTest, EveryAnswerTheDocumentsQuoteIsOneTheHostGives) {
    AnswersOfRequests();
    AnswersOfStatesNoRequestMakes();
    AnswersOfTheToken();
    AnswersOfCertificatesThatCannotSign();
    ASSERT_FALSE(HasFailure());

    std::vector<Quoted> quoted;
    for (const char* document : kDocuments) {
        std::vector<Quoted> of = AnswersQuotedIn(document);
        quoted.insert(quoted.end(), of.begin(), of.end());
    }
    for (const char* document : kAnswerTables)
        EXPECT_TRUE(std::any_of(quoted.begin(), quoted.end(),
                                [&](const Quoted& q) { return q.document == document; }))
            << "no table of answers found in " << document;
    for (const Quoted& q : quoted) {
        if (kNotProvoked.count(q.text)) continue;
        EXPECT_TRUE(std::any_of(answers.begin(), answers.end(),
                                [&](const std::string& answer) { return Holds(answer, q.text); }))
            << q.document << " quotes \"" << q.text << "\" as an answer, but the host gives none";
    }
    for (const std::string& text : kNotProvoked)
        EXPECT_TRUE(std::any_of(quoted.begin(), quoted.end(),
                                [&](const Quoted& q) { return q.text == text; }))
            << "no document quotes \"" << text << "\" any more";
}

}  // namespace

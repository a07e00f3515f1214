// Arbitrary standard-input bytes through the host's message loop: the frame reader, the request
// parser, the dispatcher and every action up to the token, which is absent.
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include "app/PVLog.h"
#include "cert/PVX509Decoder.h"
#include "host/PVNativeMessagingHost.h"
#include "platform/Bytes.h"
#include "platform/Json.h"
#include "token/TokenUiRelay.h"

namespace {

// The thumbprint of the one listed certificate, so that "PdfSignFromToken" requests can reach
// the signer and the key lookup.
constexpr const char* kListedThumbprint = "FUZZ";

// A user who never looks at the window: every turn of a wait presses Cancel, and no PIN is
// typed. The token is absent, so its worker's jobs end at once: a wait only yields the thread.
class CancellingUi : public HostUi {
  public:
    explicit CancellingUi(SelectionState& selection) : selection_(selection) {}

    void ShowSelectionWindow() override {}
    void HideSelectionWindow() override {}
    void CloseSelectionWindow() override {}
    void WaitUntil(const std::function<bool()>& ready) override {
        while (!ready()) {
            Yield();
            std::this_thread::yield();
        }
    }
    void Wake() override {}
    void WaitForInput(int) override {}
    void Yield() override {
        if (selection_.bSelCertUIOpen) selection_.OnCancel();
    }
    void Settle() override {}
    bool BrowserGone() override { return false; }
    void EndProcess() override { std::abort(); }
    void SetBusy(bool) override {}
    void ShowProgress(const std::string&) override {}
    void HideProgress() override {}
    int ListRowCount() override { return rows_; }
    void ClearList() override { rows_ = 0; }
    void AppendListRows(const std::vector<CertCard>& rows) override {
        rows_ += static_cast<int>(rows.size());
    }
    void SelectListRow(int) override {}
    bool ListDrawn() override { return true; }
    void ShowListNotice(const std::string&, const std::string&) override {}
    void SetRequester(const std::string&) override {}
    SecretText PromptPin(const PinPrompt&) override { return SecretText(); }
    void ShowPinPadNotice(const PinPrompt&) override {}
    void HidePinPadNotice() override {}
    void ShowError(const std::string&, const std::string&) override {}

  private:
    SelectionState& selection_;
    int rows_ = 0;
};

// A well-formed certificate record, as the certificate list builder would make it.
Json ListedRecord() {
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_EC_gen("P-256"), EVP_PKEY_free);
    std::unique_ptr<X509, decltype(&X509_free)> cert(X509_new(), X509_free);
    if (!key || !cert) std::abort();
    X509_set_version(cert.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 7);
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("Fuzz Signer"), -1, -1, 0);
    X509_set_issuer_name(cert.get(), name);
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), 0);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 3600);
    X509_set_pubkey(cert.get(), key.get());
    if (X509_sign(cert.get(), key.get(), EVP_sha256()) <= 0) std::abort();
    unsigned char* der = nullptr;
    int length = i2d_X509(cert.get(), &der);
    if (length <= 0) std::abort();
    Json record = PVX509Decoder().GetX509CertDetails(der, static_cast<unsigned long>(length));
    OPENSSL_free(der);
    record["CertThumbPrint"] = kListedThumbprint;
    record["ChainCert"] = false;
    record["CKA_ID"] = "signer";
    return record;
}

// How many answers the loop owes for `data`: one per frame it reads, up to the end of input
// (too few header bytes, or an announced length that is zero or negative).
size_t ExpectedAnswers(const uint8_t* data, size_t size) {
    size_t answers = 0;
    size_t at = 0;
    while (size - at >= 4) {
        std::int32_t length;
        std::memcpy(&length, data + at, sizeof length);
        if (length <= 0) break;
        ++answers;
        at += 4;
        at += std::min<size_t>(static_cast<size_t>(length), size - at);
    }
    return answers;
}

// Every answer is a whole frame holding the response object, and there is one per request.
void CheckAnswers(const std::string& output, size_t expected) {
    size_t at = 0;
    size_t answers = 0;
    while (at < output.size()) {
        if (output.size() - at < 4) std::abort();
        std::uint32_t length;
        std::memcpy(&length, output.data() + at, sizeof length);
        at += 4;
        if (length > MessageChannel::kMaxResponseBytes || length > output.size() - at) std::abort();
        Json response = Json::parse(output.substr(at, length), nullptr, false);
        if (!response.is_object() || response.size() != 3) std::abort();
        const Json& status = response["status_cd"];
        if (!status.is_number_integer() || (status != 0 && status != 1)) std::abort();
        if (!response["result"].is_string() || !response["nonce"].is_string()) std::abort();
        at += length;
        ++answers;
    }
    if (answers != expected) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // The log would grow without end in the working directory; its writer is not under test.
    AppLogLevel = EXCEPTION + 1;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const Json listed = ListedRecord();

    std::FILE* in = fmemopen(const_cast<uint8_t*>(data), size, "rb");
    char* buffer = nullptr;
    size_t written = 0;
    std::FILE* out = open_memstream(&buffer, &written);
    if (!in || !out) std::abort();
    {
        SelectionState selection;
        CancellingUi ui(selection);
        TokenUiRelay relay(ui, [] {});
        TokenManager tokens(relay);
        selection.listing.records.push_back(listed);
        selection.listing.ids.push_back(BytesOf("signer"));
        selection.listing.slots.push_back(0);
        PVNativeMessagingHost host(ui, relay, tokens, selection, in, out);
        host.CheckForInwordMsgFromBrowser();
    }
    std::fclose(in);
    std::fclose(out);
    std::string output(buffer, written);
    std::free(buffer);
    CheckAnswers(output, ExpectedAnswers(data, size));
    return 0;
}

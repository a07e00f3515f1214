#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>

#include "host/ChosenCertificate.h"
#include "host/HostUi.h"
#include "host/MessageChannel.h"
#include "host/SelectionFlow.h"
#include "host/SelectionState.h"
#include "host/TokenAccess.h"
#include "host/TokenSigner.h"
#include "platform/Bytes.h"
#include "platform/Json.h"
#include "platform/OpResult.h"
#include "token/SlotWatch.h"
#include "token/TokenManager.h"
#include "token/TokenSlots.h"
#include "token/TokenUiRelay.h"

// The browser's native-messaging peer: reads framed requests, runs the action each names and
// answers with one framed response.
class PVNativeMessagingHost {
  public:
    // `relay` is the TokenUi that `tokens` was made with: the token's questions, asked on the
    // token worker, are answered through it on this (the desktop's) thread.
    PVNativeMessagingHost(HostUi& ui, TokenUiRelay& relay, TokenManager& tokens,
                          SelectionState& selection, std::FILE* in, std::FILE* out);

    // Loads the token's PKCS#11 module, on the token worker.
    OpResult LoadTokenDrivers(const std::string& path);
    // Serves requests until standard input ends, then closes the window.
    void CheckForInwordMsgFromBrowser();

    // One request read from standard input: nothing at the end of input; for an announced
    // body too large to hold, a request whose status says so.
    struct Request {
        MessageChannel::FrameStatus status = MessageChannel::FrameStatus::EndOfInput;
        Json body = Json::object();
        std::int64_t announced = 0;
    };
    Request ReadStdin();
    // Whether the browser has closed standard input; a modal dialog asks in its turns.
    bool InputHungUp() const { return channel_.InputHungUp(); }
    bool BrowserGone() { return channel_.InputHungUp() || ui_.BrowserGone(); }
    void ReturnResult(OpResult RespData, std::string nonce);
    // Takes the request over: its texts are handed on to the action, not copied.
    OpResult ProcessInMessage(Json InData);
    // "SHA256" for an empty name; otherwise the name with every hyphen removed.
    static std::string NormaliseHashAlgorithm(std::string name);

    OpResult ShowSelectCertDialog();
    OpResult GetSelCertFromToken();
    OpResult GetGSTReturnSignature(std::string hash, std::string hashAlgo);
    OpResult GetITReturnSignature(std::string hash, std::string PAN, std::string hashAlgo);
    OpResult GetPdfSignature(std::string pdfHash, const char* certThumbPrint, std::string hashAlgo);
    OpResult SignAuthToken(std::string authToken, std::string hashAlgo);
    OpResult SignXML(std::string xmlDoc, std::string xmlSignParms);

    // "AllSlots": offer the certificates of every slot that holds a token.
    void UseAllSlots(bool allSlots) { slots_.Enabled = allSlots; }
    // "WaitForTokenSeconds": how long the window waits for a token when none is in.
    void WaitForToken(std::chrono::seconds limit) { flow_.SetTokenWait(limit); }
    // The way to the token, with the listing the window shows.
    TokenAccess& Access() { return access_; }

  private:
    // Signs on the token worker, with the token of the certificate when every slot is offered;
    // a signature that takes a while says so.
    OpResult Sign(const ChosenCertificate& cert,
                  const std::function<OpResult(TokenSigner&, const ChosenCertificate&)>& how);
    // The index in the listing of the first record whose member `name` equals `value`,
    // case-sensitively.
    std::optional<size_t> FindRecord(const char* name, const std::string& value);
    // The index of the record behind the row chosen in the window: rows are the records that
    // are not chain certificates, in list order.
    std::optional<size_t> ChosenRecord();
    // Key identifier, CKA_ID bytes and certificate of a record; no value when it has no "Cert".
    std::optional<ChosenCertificate> CertificateOf(size_t record, std::string KeyID);
    // The chosen row's certificate, or a failure of `operation` saying it cannot be read.
    std::optional<ChosenCertificate> ChosenCertificateOf(const char* operation, OpResult& failure);
    HostUi& ui_;
    SelectionState& selection_;
    MessageChannel channel_;
    // Used on the token worker only.
    TokenSlots slots_;
    TokenSigner signer_;
    SlotWatch watch_;
    // After what its jobs use, so that its worker stops first.
    TokenAccess access_;
    SelectionFlow flow_;
    bool outputFailed_ = false;
};

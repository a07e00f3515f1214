#pragma once

#include <cstdio>
#include <optional>
#include <string>

#include "host/HostUi.h"
#include "host/MessageChannel.h"
#include "host/OpResult.h"
#include "host/SelectionState.h"
#include "platform/Bytes.h"
#include "platform/Json.h"
#include "token/TokenManager.h"

// The browser's native-messaging peer: reads framed requests, runs the action each names and
// answers with one framed response.
class PVNativeMessagingHost {
public:
    PVNativeMessagingHost(HostUi& ui, TokenManager& tokens, SelectionState& selection,
                          std::FILE* in, std::FILE* out);

    // Serves requests until standard input ends, then closes the window.
    void CheckForInwordMsgFromBrowser();

    std::optional<Json> ReadStdin();
    void ReturnResult(OpResult RespData, std::string nonce);
    OpResult ProcessInMessage(const Json& InData);

    OpResult ShowSelectCertDialog();
    OpResult GetSelCertFromToken();
    OpResult GetGSTReturnSignature(std::string hash, std::string hashAlgo);
    OpResult GetITReturnSignature(std::string hash, std::string PAN, std::string hashAlgo);
    OpResult GetPdfSignature(std::string pdfHash, const char* certThumbPrint, std::string hashAlgo);
    OpResult SignAuthToken(std::string authToken, std::string hashAlgo);
    OpResult SignXML(std::string xmlDoc, std::string xmlSignParms);

    OpResult SignData(const std::string& KeyID, const Bytes& dataBytes, const std::string& hashAlgo);
    OpResult SignHash(const std::string& KeyID, const Bytes& hashBytes, const std::string& hashAlgo);
    OpResult GenPkcs7Sign(std::string pdfHash, std::string hashAlgo, const std::string& CertB64,
                          const std::string& SearchedCert_CKA_ID);
    OpResult GenCMSSign(std::string hash, std::string hashAlgo, const std::string& CertB64,
                        const std::string& SearchedCert_CKA_ID);

private:
    HostUi& ui_;
    TokenManager& tokens_;
    SelectionState& selection_;
    MessageChannel channel_;
};

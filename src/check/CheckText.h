/*
 * Declares the one way from a JSON report to readable text: Render takes the whole report and
 * returns a string, while the private helpers, KeyId apart, take a string by reference to write
 * their part of the text into.
 */
#pragma once

#include <string>

#include "platform/Json.h"

// The report of CheckReport in plain words, for a person at a terminal.
class CheckText {
  public:
    static std::string Render(const Json& report);

  private:
    static void Settings(const Json& report, std::string& out);
    static void Module(const Json& report, std::string& out);
    static void Slot(const Json& slot, bool used, std::string& out);
    static void Certificate(const Json& cert, std::string& out);
    static std::string KeyId(const Json& cert);
    static void OtherModules(const Json& report, std::string& out);
    static void SandboxedBrowsers(const Json& report, std::string& out);
    static void Manifests(const Json& report, std::string& out);
    static void Log(const Json& report, std::string& out);
    static void Advice(const Json& report, std::string& out);
};

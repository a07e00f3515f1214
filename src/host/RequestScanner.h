#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// One pass over a body that is to be a JSON object. Every byte is checked against the JSON
// grammar, but no value is built: of the object's members only those asked for are kept, as
// places in the body. Nesting is followed with one bit a level, so no depth is too deep and
// none costs the stack anything.
class RequestScanner {
  public:
    // Where a kept value stands in the body after the scan: a string's decoded text, or the JSON
    // text of any other value but null as written.
    struct Value {
        std::size_t at = 0;
        std::size_t length = 0;
        bool isString = false;
        bool isNull = false;
    };
    struct Member {
        std::size_t name = 0;  // its index in the names asked for
        Value value;
    };

    // The members of the body's object whose names are in `names`, each once, in the order in
    // which each name first appears, with the value of its last appearance; nothing when the
    // body is not one JSON object. The strings of those members and the names of all members
    // are decoded in place, so the body's bytes change; every other value is left as it was.
    static std::optional<std::vector<Member>> Scan(std::string& body,
                                                   std::span<const std::string_view> names);

    // The code unit of the \uXXXX escape at p, or -1 when none stands there.
    static long EscapedUnit(const char* p, const char* end);

  private:
    explicit RequestScanner(std::string& body)
        : begin_(body.data()), p_(body.data()), end_(body.data() + body.size()) {}

    bool Object(std::span<const std::string_view> names, std::vector<Member>& members);
    bool NextMember(std::span<const std::string_view> names, std::vector<Member>& members);
    bool KeptValue(Value& value);
    bool SkipValue();
    bool MemberName(std::string_view* decoded);
    bool String(std::string_view* decoded);
    bool Escape(bool decode, char*& out);
    bool Scalar();
    bool Number();
    bool Digits();
    bool Literal(std::string_view word);
    void SkipSpace();
    bool Take(char c);

    char* const begin_;
    char* p_;
    char* const end_;
};

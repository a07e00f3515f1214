/*
 * Checks the conversion of a raw signature, r followed by s in equal halves, into DER by letting
 * OpenSSL decode the result. ReadBack pads both numbers to the width of the input halves again, so
 * one comparison shows that neither value nor order has changed.
 */
#include <gtest/gtest.h>
#include <openssl/ec.h>

#include <memory>

#include "platform/EcdsaSignature.h"

namespace {

struct SigFree {
    void operator()(ECDSA_SIG* sig) const { ECDSA_SIG_free(sig); }
};
struct BignumFree {
    void operator()(BIGNUM* number) const { BN_free(number); }
};

// r and s as OpenSSL reads them back from the DER.
std::pair<Bytes, Bytes> ReadBack(const Bytes& der, size_t half) {
    const unsigned char* cursor = der.data();
    std::unique_ptr<ECDSA_SIG, SigFree> sig(
        d2i_ECDSA_SIG(nullptr, &cursor, static_cast<long>(der.size())));
    EXPECT_TRUE(sig);
    EXPECT_EQ(cursor, der.data() + der.size()) << "nothing after the SEQUENCE";
    Bytes r(half), s(half);
    // EXPECT_TRUE does not leave the function, so a failed decode must return here before the
    // getters use the null pointer.
    if (!sig) return {r, s};
    BN_bn2binpad(ECDSA_SIG_get0_r(sig.get()), r.data(), static_cast<int>(half));
    BN_bn2binpad(ECDSA_SIG_get0_s(sig.get()), s.data(), static_cast<int>(half));
    return {r, s};
}

TEST(EcdsaSignature, DerHoldsTheTokensRAndS) {
    struct Case {
        const char* name;
        Bytes r, s;
    };
    // 0x91 has its top bit set, so DER puts a zero octet before it and the INTEGER takes 33
    // octets. In the last case r loses two of its 66 octets and takes 64.
    const Case cases[] = {
        {"P-256 plain", Bytes(32, 0x11), Bytes(32, 0x22)},
        {"high bits need a zero octet", Bytes(32, 0x91), Bytes(32, 0xFF)},
        {"leading zero octets are dropped",
         [] {
             Bytes r(66, 0x33);
             r[0] = r[1] = 0;
             return r;
         }(),
         Bytes(66, 0x01)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes raw = c.r;
        raw.insert(raw.end(), c.s.begin(), c.s.end());
        std::optional<Bytes> der = EcdsaSignature::DerFromRaw(raw);
        ASSERT_TRUE(der);
        EXPECT_EQ(ReadBack(*der, c.r.size()), std::make_pair(c.r, c.s));
        EXPECT_EQ((*der)[0], 0x30);
    }
}

TEST(EcdsaSignature, RefusesWhatIsNoRAndS) {
    EXPECT_FALSE(EcdsaSignature::DerFromRaw(Bytes{}));
    // 63 octets cannot be split into two equal halves.
    EXPECT_FALSE(EcdsaSignature::DerFromRaw(Bytes(63, 0x01)));
}

}  // namespace

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "url/domain.hpp"
#include "url/punycode.hpp"

namespace {

using lumbra::domain_to_ascii;

// RFC 3492, section 7.1: each sample as code points and its Punycode. The
// encoder writes lower case; the decoder takes the samples' mixed case.
struct PunycodeSample {
  const char* name;
  std::u32string decoded;
  std::string encoded;
};

const std::vector<PunycodeSample>& rfc3492_samples() {
  static const std::vector<PunycodeSample> samples = {
      {"A Arabic (Egyptian)",
       U"\u0644\u064A\u0647\u0645\u0627\u0628\u062A\u0643\u0644\u0645\u0648\u0634\u0639\u0631\u0628\u064A\u061F",
       "egbpdaj6bu4bxfgehfvwxn"},
      {"B Chinese (simplified)", U"\u4ED6\u4EEC\u4E3A\u4EC0\u4E48\u4E0D\u8BF4\u4E2D\u6587", "ihqwcrb4cv8a8dqg056pqjye"},
      {"C Chinese (traditional)", U"\u4ED6\u5011\u7232\u4EC0\u9EBD\u4E0D\u8AAA\u4E2D\u6587",
       "ihqwctvzc91f659drss3x8bo0yb"},
      {"D Czech", U"Pro\u010Dprost\u011Bnemluv\u00ED\u010Desky", "Proprostnemluvesky-uyb24dma41a"},
      {"E Hebrew",
       U"\u05DC\u05DE\u05D4\u05D4\u05DD\u05E4\u05E9\u05D5\u05D8\u05DC\u05D0\u05DE\u05D3\u05D1\u05E8\u05D9\u05DD"
       U"\u05E2\u05D1\u05E8\u05D9\u05EA",
       "4dbcagdahymbxekheh6e0a7fei0b"},
      {"F Hindi (Devanagari)",
       U"\u092F\u0939\u0932\u094B\u0917\u0939\u093F\u0928\u094D\u0926\u0940\u0915\u094D\u092F\u094B\u0902\u0928"
       U"\u0939\u0940\u0902\u092C\u094B\u0932\u0938\u0915\u0924\u0947\u0939\u0948\u0902",
       "i1baa7eci9glrd9b2ae1bj0hfcgg6iyaf8o0a1dig0cd"},
      {"G Japanese (kanji and hiragana)",
       U"\u306A\u305C\u307F\u3093\u306A\u65E5\u672C\u8A9E\u3092\u8A71\u3057\u3066\u304F\u308C\u306A\u3044\u306E"
       U"\u304B",
       "n8jok5ay5dzabd5bym9f0cm5685rrjetr6pdxa"},
      {"H Korean (Hangul syllables)",
       U"\uC138\uACC4\uC758\uBAA8\uB4E0\uC0AC\uB78C\uB4E4\uC774\uD55C\uAD6D\uC5B4\uB97C\uC774\uD574\uD55C\uB2E4"
       U"\uBA74\uC5BC\uB9C8\uB098\uC88B\uC744\uAE4C",
       "989aomsvi5e83db1d2a355cv1e0vak1dwrv93d5xbh15a0dt30a5jpsd879ccm6fea98c"},
      {"I Russian (Cyrillic)",
       U"\u043F\u043E\u0447\u0435\u043C\u0443\u0436\u0435\u043E\u043D\u0438\u043D\u0435\u0433\u043E\u0432\u043E"
       U"\u0440\u044F\u0442\u043F\u043E\u0440\u0443\u0441\u0441\u043A\u0438",
       "b1abfaaepdrnnbgefbaDotcwatmq2g4l"},
      {"J Spanish", U"Porqu\u00E9nopuedensimplementehablarenEspa\u00F1ol",
       "PorqunopuedensimplementehablarenEspaol-fmd56a"},
      {"K Vietnamese", U"T\u1EA1isaoh\u1ECDkh\u00F4ngth\u1EC3ch\u1EC9n\u00F3iti\u1EBFngVi\u1EC7t",
       "TisaohkhngthchnitingVit-kjcr8268qyxafd2f1b9g"},
      {"L 3<nen>B<gumi><kinpachi><sensei>", U"3\u5E74B\u7D44\u91D1\u516B\u5148\u751F", "3B-ww4c5e180e575a65lsy2b"},
      {"M <amuro><namie>-with-SUPER-MONKEYS", U"\u5B89\u5BA4\u5948\u7F8E\u6075-with-SUPER-MONKEYS",
       "-with-SUPER-MONKEYS-pc58ag80a8qai00g7n9n"},
      {"N Hello-Another-Way-<sorezore><no><basho>", U"Hello-Another-Way-\u305D\u308C\u305E\u308C\u306E\u5834\u6240",
       "Hello-Another-Way--fc4qua05auwb3674vfr0b"},
      {"O <hitotsu><yane><no><shita>2", U"\u3072\u3068\u3064\u5C4B\u6839\u306E\u4E0B2", "2-u9tlzr9756bt3uc0v"},
      {"P Maji<de>Koi<suru>5<byou><mae>", U"Maji\u3067Koi\u3059\u308B5\u79D2\u524D", "MajiKoi5-783gue6qz075azm5e"},
      {"Q <pafii>de<runba>", U"\u30D1\u30D5\u30A3\u30FCde\u30EB\u30F3\u30D0", "de-jg4avhby1noc0d"},
      {"R <sono><supiido><de>", U"\u305D\u306E\u30B9\u30D4\u30FC\u30C9\u3067", "d9juau41awczczp"},
      {"S -> $1.00 <-", U"-> $1.00 <-", "-> $1.00 <--"},
  };
  return samples;
}

std::string lower(std::string text) {
  for (char& c : text) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return text;
}

TEST(Punycode, EncodesAndDecodesTheSamplesOfRfc3492) {
  for (const PunycodeSample& sample : rfc3492_samples()) {
    EXPECT_EQ(lumbra::punycode_decode(sample.encoded), sample.decoded) << sample.name;
    const auto encoded = lumbra::punycode_encode(sample.decoded);
    ASSERT_TRUE(encoded) << sample.name;
    // The samples keep the case of their basic code points and mark others
    // with case flags, which the encoder does not write.
    EXPECT_EQ(lower(*encoded), lower(sample.encoded)) << sample.name;
  }
}

TEST(Punycode, RejectsWhatNoEncoderWrites) {
  const std::vector<std::string> invalid = {
      "ls8h=",        // not a digit
      "b",            // a number cut short: "b" is a digit that asks for more
      "tešla",        // a byte outside ASCII
      "99999999999",  // the number overflows
      "zzzzzzzzzzzzzzzzzzzzzzzzz",
      "55555555555",  // a code point beyond U+10FFFF
  };
  for (const std::string& text : invalid) EXPECT_FALSE(lumbra::punycode_decode(text)) << text;
}

struct DomainCase {
  const char* why;
  std::string input;
  std::string expected;  // empty: the domain is rejected
};

void expect_domains(const std::vector<DomainCase>& cases) {
  for (const DomainCase& c : cases) {
    const auto ascii = domain_to_ascii(c.input);
    if (c.expected.empty()) {
      EXPECT_FALSE(ascii) << c.why << ": got " << (ascii ? *ascii : "");
    } else {
      EXPECT_EQ(ascii ? *ascii : "error: " + ascii.error().message(), c.expected) << c.why;
    }
  }
}

// Where browsers part from IDNA2008 (and from libidn2): the processing flags
// that URLs use.
TEST(DomainToAscii, FollowsTheFlagsBrowsersUse) {
  expect_domains({
      {"symbols are allowed", "\u2603", "xn--n3h"},
      {"symbols are allowed", "i\u2764.ws", "xn--i-7iq.ws"},
      {"deviation: sharp s is kept, not mapped to ss", "fa\u00DF.de", "xn--fa-hia.de"},
      {"deviation: final sigma is kept", "\u03C2", "xn--3xa"},
      {"deviation: a zero width joiner after a virama is kept", "\u0DC1\u0DCA\u200D\u0DBB\u0DD3", "xn--10cl1a0b660p"},
      {"deviation: a zero width non-joiner between joining letters is kept",
       "\u0646\u0627\u0645\u0647\u200C\u0627\u06CC", "xn--mgba3gch31f060k"},
      {"CheckHyphens off: hyphens in places 3 and 4", "a\u2020--", "xn--a---kp0a"},
      {"CheckHyphens off: a leading hyphen", "-\u2020", "xn----xhn"},
      {"CheckHyphens off: a trailing hyphen", "\u2020-", "xn----whn"},
      {"UseSTD3ASCIIRules off: a character made of '=' and a mark", "\u2260", "xn--1ch"},
      {"UseSTD3ASCIIRules off: an underscore beside international text", "_\u2603", "xn--_-1xp"},
      {"UseSTD3ASCIIRules off: mapped to text with parentheses", "\u2474.example", "(1).example"},
      {"VerifyDnsLength off: a label over 63 characters", std::string(70, 'x') + "\u2020",
       "xn--" + std::string(70, 'x') + "-lk38b"},
      {"CheckJoiners on: a zero width joiner without a virama", "\u200D.example", ""},
      {"CheckJoiners on: a zero width non-joiner between letters that do not join", "a\u200Cb", ""},
      {"CheckJoiners on: the same in Punycode", "xn--1ug.example", ""},
      {"CheckBidi on: a right-to-left label that ends in a left-to-right letter", "\u064Aa", ""},
      {"CheckBidi on: a left-to-right label with a right-to-left letter", "xn--a-yoc", ""},
      {"CheckBidi on: a label beside a right-to-left one starts with a digit", "0\u00E0.\u05D0", ""},
      {"CheckBidi on: a left-to-right label beside a right-to-left one", "a.\u05D0", "a.xn--4db"},
      {"CheckBidi on: an empty label in a right-to-left name", "\u064A.", "xn--mhb."},
      {"CheckBidi on: a digit label before a right-to-left one, as browsers accept", "1.\u064A", "1.xn--mhb"},
      {"CheckBidi on: a digit label after a right-to-left one", "\u064A.1a", ""},
  });
}

// Where the mapping table of Unicode 15.1 and later parts from older ones, as
// browsers and Node follow it now.
TEST(DomainToAscii, MapsByTheNewestTable) {
  expect_domains({
      {"capital sharp s maps to sharp s, which is kept", "FA\u1E9E.de", "xn--fa-hia.de"},
      {"the same, alone", "\u1E9E", "xn--zca"},
      {"a Georgian capital maps to its small letter", "\u10A0.example", "xn--rkj.example"},
      {"the last Georgian capitals, beside their small letters", "\u10C5\u10CD\u2D25\u2D2D", "xn--tljaxb"},
      {"turned capital F maps to its small letter", "\u2132.example", "xn--73g.example"},
      {"the Hangul jungseong filler is ignored", "a\u1160b.example", "ab.example"},
      {"the halfwidth Hangul filler is ignored", "a\uFFA0b.example", "ab.example"},
      {"the Hangul filler is ignored", "a\u3164b.example", "ab.example"},
      {"the Hangul choseong filler is ignored", "a\u115Fb.example", "ab.example"},
      {"a host of nothing but a filler is empty", "\u1160", ""},
  });
}

TEST(DomainToAscii, MapsAndNormalisesBeforeItChecks) {
  expect_domains({
      {"ASCII is lower-cased", "MiRRor.Example", "mirror.example"},
      {"fullwidth letters and full stop", "\uFF21\uFF22\uFF23\uFF0E\uFF43\uFF4F\uFF4D", "abc.com"},
      {"the ideographic full stop separates labels", "a\u3002b", "a.b"},
      {"a soft hyphen is ignored", "a\u00ADb", "ab"},
      {"nothing but ignored characters", "\u00AD", ""},
      {"a circled letter", "\u24B6.example", "a.example"},
      {"upper case outside ASCII", "B\u00DCCHER.example", "xn--bcher-kva.example"},
      {"a letter and a combining mark compose", "a\u0308", "xn--4ca"},
      {"marks are put in canonical order before they compose", "s\u0307\u0323", "xn--1ig"},
      {"Hangul jamo compose to a syllable", "\u1100\u1161\u11A8", "xn--p39a"},
      {"a disallowed ideograph normalises to an allowed one", "\U0002F868", "xn--snl"},
      {"an xn-- label is checked and kept", "XN--LS8H.example", "xn--ls8h.example"},
      {"mixed with its Unicode form", "xn--zca.\u00DF", "xn--zca.xn--zca"},
  });
}

// Each validity criterion, met by the label before it and broken by the
// label that follows.
TEST(DomainToAscii, HoldsEachLabelToTheValidityCriteria) {
  expect_domains({
      {"normalization form C", "xn--4ca", "xn--4ca"},
      {"an xn-- label that is not in form C (a, combining diaeresis)", "xn--a-ccb", ""},
      {"a label that does not start with xn-- once decoded", "xn--tda", "xn--tda"},
      {"a label that starts with xn-- once decoded", "xn--xn---3ra", ""},
      {"a combining mark after a letter", "a\u0300", "xn--0ca"},
      {"a label that starts with a combining mark", "\u0300a", ""},
      {"the same in Punycode", "xn--a-ubb", ""},
      {"valid characters", "\u00E9", "xn--9ca"},
      {"a disallowed character", "\uFFFD.com", ""},
      {"a disallowed character in Punycode", "xn--zn7c.com", ""},
      {"a mapped character in Punycode (upper case A with diaeresis)", "xn--7ba.com", ""},
      {"a control character", "a\u0080b", ""},
      {"an xn-- label with a character outside ASCII", "xn--te\u0161la", ""},
      {"an xn-- label that is not Punycode", "xn--ls8h=", ""},
      {"an empty xn-- label", "xn--", ""},
      {"an xn-- label that stands for ASCII", "xn--ascii-", ""},
      {"an xn-- label that decodes to a disallowed character", "xn--a", ""},
  });
}

}  // namespace

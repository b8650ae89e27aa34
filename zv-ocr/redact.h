#pragma once
// Personal data in recognised lines, located for redaction: national identity numbers of twelve
// numbering schemes, payment cards, IBANs and other bank accounts, e-mail addresses, phone
// numbers and IPv4 addresses. Each find is the box of the words that carry it, widened by 3
// pixels on each side; clamping to the image is the consumer's.

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "zv-ocr/lines.h"
#include "zv-ocr/patterns.h"

namespace zv::ocr {

enum class RedactionCategory : std::uint8_t {
    NationalId,
    PaymentCard,
    Email,
    Phone,
    BankAccount,
    IpAddress,
};

struct Redaction {
    float x = 0;
    float y = 0;
    float w = 0;
    float h = 0;
    RedactionCategory category = RedactionCategory::NationalId;
    bool operator==(const Redaction&) const = default;
};

// Widening of every redaction box on each side, in pixels.
inline constexpr float kRedactionPad = 3.0f;

std::vector<Redaction> find_redactions(std::span<const OcrLine> lines);

// The category's name where a find leaves the program (the workflows, the editor's command):
// "nationalId", "paymentCard", "email", "phone", "bankAccount", "ipAddress".
std::string_view redaction_category_name(RedactionCategory category);

using PiiValidator = bool (*)(std::string_view match);

struct PiiDetector {
    Pattern pattern;
    RedactionCategory category;
    PiiValidator validator;
};

// The 19 detectors in priority order, built on first use and kept for the process.
const std::vector<PiiDetector>& build_redaction_detectors();

// The detector pattern texts exactly as stored (without the ASCII-only switch).
extern const std::string_view kDetectorPatternTexts[19];

// The validators: each takes the matched text and accepts or refuses it; none ever fails.
bool accept_any(std::string_view text);
bool check_cn_resident_id(std::string_view text);
bool check_tw_national_id(std::string_view text);
bool check_fr_nir(std::string_view text);
bool check_br_cpf(std::string_view text);
bool check_ru_snils(std::string_view text);
bool check_es_dni(std::string_view text);
bool check_de_id_card(std::string_view text);
bool check_id_nik(std::string_view text);
bool check_jp_my_number(std::string_view text);
bool check_us_ssn(std::string_view text);
bool check_iban(std::string_view text);
bool check_luhn(std::string_view text);
bool check_phone_digits(std::string_view text);
bool check_account_digits(std::string_view text);

// Full-width forms, dashes and the ideographic space as their ASCII forms.
std::string normalize_pii_text(std::string_view text);

}  // namespace zv::ocr

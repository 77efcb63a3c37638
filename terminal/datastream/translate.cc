/*
 * Rewrites a data stream in place in a single pass. The scan lets data bytes pile up as a run; at
 * an order it converts the run through the code page, swaps the order byte, treats the operands by
 * that order's own rule and starts the next run behind them. Both directions share this loop and
 * differ in the order tables and converters chosen.
 */
#include "terminal/datastream/translate.h"

#include "platform/codeset/codeset.h"
#include "terminal/datastream/datastream.h"

namespace qrv::ds {

namespace {

// The order bytes of one form and their counterparts in the other.
struct Form {
  // The two tables below are filled by position, so their initialisers must keep this member
  // order.
  uint8_t sba, eua, ra, sf, sfe, sa, mf, pt, ic;
};
constexpr Form kAscii{kOrderSBA, kOrderEUA, kOrderRA, kOrderSF, kOrderSFE,
                      kOrderSA,  kOrderMF,  kOrderPT, kOrderIC};
constexpr Form kEbcdic{kOrderSBA, kOrderEUA, kEbcdicRA, kOrderSF, kEbcdicSFE,
                       kEbcdicSA, kEbcdicMF, kEbcdicPT, kOrderIC};

void translate(uint8_t* p, size_t n, const Form& from, const Form& to, bool to_ebcdic) {
  auto code = to_ebcdic ? code_to_ebcdic : code_to_ascii;
  // Start of the data not yet converted; bytes before it are finished and must not be converted
  // twice.
  size_t run = 0;
  auto flush = [&](size_t end) {
    if (end > run) {
      if (to_ebcdic) {
        latin1_to_ebcdic(p + run, p + run, end - run);
      } else {
        ebcdic_to_latin1(p + run, p + run, end - run);
      }
    }
  };
  // Translates up to `count` code-table bytes from i on, never past the end.
  auto codes = [&](size_t& i, size_t count) {
    for (size_t k = 0; k < count && i < n; ++k, ++i) p[i] = code(p[i]);
  };
  size_t i = 0;
  while (i < n) {
    uint8_t b = p[i];
    if (b == from.sba || b == from.eua || b == from.ra) {
      flush(i);
      p[i] = b == from.sba ? to.sba : b == from.eua ? to.eua : to.ra;
      ++i;
      codes(i, 2);  // the RA character that follows is data of the next run
    } else if (b == from.sf) {
      flush(i);
      p[i++] = to.sf;
      codes(i, 1);
    } else if (b == from.sfe) {
      flush(i);
      p[i++] = to.sfe;
      if (i < n) {
        uint8_t count = p[i++];
        // A count larger than the pairs present stops at n. With pairs C0 '-' and 42 F2 going to
        // EBCDIC, only '-' changes, to 0x60.
        for (uint8_t k = 0; k < count && i < n; ++k) {
          uint8_t type = p[i++];
          if (i >= n) break;
          if (type == kTypeField) p[i] = code(p[i]);
          ++i;
        }
      }
    } else if (b == from.sa) {
      flush(i);
      p[i++] = to.sa;
      // Type and value are skipped; a cut pair moves i to n, not past it.
      i = n - i < 2 ? n : i + 2;
    } else if (b == from.mf) {
      flush(i);
      p[i++] = to.mf;
      if (i < n) ++i;  // the count; the pairs are data
    } else if (b == from.pt || b == from.ic) {
      flush(i);
      p[i] = b == from.pt ? to.pt : to.ic;
      ++i;
    } else {
      ++i;
      // Bypasses the reset of run below, so the data run keeps growing.
      continue;
    }
    run = i;
  }
  flush(n);
}

}  // namespace

void orders_to_ebcdic(uint8_t* stream, size_t length) {
  translate(stream, length, kAscii, kEbcdic, true);
}

void orders_to_ascii(uint8_t* stream, size_t length) {
  translate(stream, length, kEbcdic, kAscii, false);
}

void request_to_ebcdic(uint8_t* request, size_t length) {
  if (length > 1) request[1] = code_to_ebcdic(request[1]);
  // The length test also keeps the unsigned subtraction from wrapping on a short request.
  if (length > kOrdersOffset) orders_to_ebcdic(request + kOrdersOffset, length - kOrdersOffset);
}

void request_to_ascii(uint8_t* request, size_t length) {
  if (length > 1) request[1] = code_to_ascii(request[1]);
  if (length > kOrdersOffset) orders_to_ascii(request + kOrdersOffset, length - kOrdersOffset);
}

}  // namespace qrv::ds

// What a UPnP gateway answers, as the node reads it through miniupnpc: the
// root description (its services and URLs, and the description URL the node
// takes the gateway's address from) and a SOAP answer's values (the port an
// AddAnyPortMapping reserved). Input: one byte choosing which, then the
// bytes as they came.
//
// Nothing may crash, and every text the node takes from the parse ends
// inside its buffer.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include <miniupnpc/igd_desc_parse.h>
#include <miniupnpc/miniupnpc.h>
#include <miniupnpc/upnpreplyparse.h>

namespace {

void check_text(const char* field, size_t cap) {
  if (strnlen(field, cap) == cap) __builtin_trap();
}

void description(const char* p, int n) {
  IGDdatas data{};
  parserootdesc(p, n, &data);
  for (const auto* s : {&data.CIF, &data.first, &data.second, &data.IPv6FC}) {
    check_text(s->controlurl, MINIUPNPC_URL_MAXSIZE);
    check_text(s->servicetype, MINIUPNPC_URL_MAXSIZE);
  }
  check_text(data.urlbase, MINIUPNPC_URL_MAXSIZE);
  UPNPUrls urls{};
  GetUPNPUrls(&urls, &data, "http://192.168.1.1:5000/rootDesc.xml", 0);
  // The node keeps the control URL and the service type.
  const std::string control = urls.controlURL ? urls.controlURL : "";
  const std::string type = data.first.servicetype;
  (void)control;
  (void)type;
  FreeUPNPUrls(&urls);
}

void soap_answer(const char* p, int n) {
  NameValueParserData pdata{};
  ParseNameValue(p, n, &pdata);
  for (const char* name : {"NewReservedPort", "NewExternalIPAddress", "errorCode"}) {
    if (const char* v = GetValueFromNameValueList(&pdata, name)) (void)std::string(v);
  }
  ClearNameValueList(&pdata);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > (1u << 20)) return 0;
  const char* p = reinterpret_cast<const char*>(data + 1);
  const int n = static_cast<int>(size - 1);
  if (data[0] & 1) {
    soap_answer(p, n);
  } else {
    description(p, n);
  }
  return 0;
}

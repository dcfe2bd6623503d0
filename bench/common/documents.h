// The zone lists the import benchmarks feed to both sides: policy names and
// zones spread over them, every tenth zone reading and writing over DNS.
#ifndef VLM_BENCH_COMMON_DOCUMENTS_H
#define VLM_BENCH_COMMON_DOCUMENTS_H

#include <cstdio>
#include <string>

namespace bench {

// "policy007" for 7.
inline std::string policy_name(long i) {
    char name[32];
    std::snprintf(name, sizeof name, "policy%03ld", i);
    return name;
}

// A ZoneList of `zones` zones over the policies 0..policies-1.
inline std::string zone_document(long zones, long policies) {
    std::string text = "<?xml version=\"1.0\"?>\n<ZoneList>\n";
    char name[32];
    for (long i = 0; i < zones; ++i) {
        std::snprintf(name, sizeof name, "zone%06ld.example", i);
        const std::string zone = name;
        text += "<Zone name=\"" + zone + "\"><Policy>" + policy_name(i % policies) +
                "</Policy><SignerConfiguration>/var/lib/signer/signconf/" + zone +
                ".xml</SignerConfiguration><Adapters>";
        if (i % 10 == 0) {
            text +=
                "<Input><Adapter type=\"DNS\">/etc/signer/addns.xml</Adapter></Input>"
                "<Output><Adapter type=\"DNS\">/etc/signer/addns.xml</Adapter></Output>";
        } else {
            text += "<Input><File>/var/lib/signer/unsigned/" + zone +
                    "</File></Input><Output><File>/var/lib/signer/signed/" + zone +
                    "</File></Output>";
        }
        text += "</Adapters></Zone>\n";
    }
    return text + "</ZoneList>\n";
}

}  // namespace bench

#endif

/*
 * Serves the routing catalog that clients read: a fixed list of rule groups and a fixed list of
 * categories kept in a function-local static and turned into JSON on each call. Each category
 * routes either by inline domain, address and port lists or by a rule-set file. A file's download
 * address is built from the caller's origin under /api/v1/rules/. When a demo host is given, a
 * demo-site category that matches that host is appended last.
 */
#include "devservice/routing_catalog.h"

#include <vector>

namespace kenvor::devservice {
namespace {

using Texts = std::vector<std::string>;

// One routing category as stored. `type` is sent unchanged and is not checked against the groups;
// "tools" matches none of ruleGroups' keys. Port entries are single ports or "low:high" ranges
// such as "8000:9000".
struct Category {
    std::string key;
    std::string type;
    std::string nameZh;
    std::string nameEn;
    bool locked = false;
    bool defaultEnabled = false;
    Texts domainSuffix;
    Texts domainKeyword;
    Texts domainExact;
    Texts ipCidr;
    Texts tcpPorts;
    Texts udpPorts;
    std::string ruleSetFile;  // empty: routed by the lists
};

// Built once on first use, since C++ makes static local initialization thread-safe, and returned
// by reference so every call reuses it. Entries fill Category's fields by position, so inserting a
// field in the middle of Category shifts the meaning of every entry.
const std::vector<Category>& categories() {
    static const std::vector<Category> list{
        {"bilibili",
         "video",
         "哔哩哔哩",
         "Bilibili",
         false,
         true,
         {"bilibili.com", "bilivideo.com", "hdslb.com", "biliapi.net", "biliapi.com"},
         {"bilibili"},
         {},
         {},
         {},
         {},
         ""},
        {"iqiyi",
         "video",
         "爱奇艺",
         "iQIYI",
         false,
         true,
         {"iqiyi.com", "iq.com", "qiyipic.com", "71.am"},
         {},
         {},
         {},
         {},
         {},
         ""},
        {"tencent-video",
         "video",
         "腾讯视频",
         "Tencent Video",
         true,
         true,
         {"v.qq.com", "video.qq.com", "gtimg.com"},
         {},
         {},
         {},
         {},
         {},
         ""},
        {"netease-music",
         "music",
         "网易云音乐",
         "NetEase Cloud Music",
         false,
         false,
         {"music.163.com", "music.126.net"},
         {},
         {"interface.music.163.com"},
         {},
         {},
         {},
         ""},
        {"qq-music",
         "music",
         "QQ音乐",
         "QQ Music",
         false,
         false,
         {"y.qq.com", "music.qq.com"},
         {"qqmusic"},
         {},
         {},
         {},
         {},
         ""},
        {"game-accel",
         "game",
         "游戏加速",
         "Game acceleration",
         false,
         false,
         {},
         {},
         {},
         {"127.0.10.0/24"},
         {"443", "8000:9000"},
         {"3478", "27000:27100"},
         ""},
        {"cn-all",
         "general",
         "全部国内网站",
         "All sites in China",
         true,
         false,
         {},
         {},
         {},
         {},
         {},
         {},
         "geosite-cn.srs"},
        {"google",
         "tools",
         "谷歌服务",
         "Google services",
         false,
         false,
         {},
         {},
         {},
         {},
         {},
         {},
         "geosite-google.srs"},
    };
    return list;
}

// The demo site that the service serves as media.kenvor.test on `host` through its nodes: by
// name, and by address for what carries no name, such as UDP from a network adapter.
Category demoSiteCategory(const std::string& host) {
    return {.key = "kenvor-demo",
            .type = "general",
            .nameZh = "演示站点",
            .nameEn = "Demo site",
            .defaultEnabled = true,
            .domainSuffix = {"kenvor.test"},
            .ipCidr = {host + "/32"}};
}

// srsUrl is JSON null for list-routed categories. Otherwise it is the origin plus the rules path;
// for example, origin O and "geosite-cn.srs" give O/api/v1/rules/geosite-cn.srs, which is the
// service's own rules route.
Json categoryJson(const Category& c, const std::string& origin) {
    return {{"key", c.key},
            {"type", c.type},
            {"nameZh", c.nameZh},
            {"nameEn", c.nameEn},
            {"locked", c.locked},
            {"defaultEnabled", c.defaultEnabled},
            {"domainSuffix", c.domainSuffix},
            {"domainKeyword", c.domainKeyword},
            {"domainExact", c.domainExact},
            {"ipCidr", c.ipCidr},
            {"tcpPorts", c.tcpPorts},
            {"udpPorts", c.udpPorts},
            {"srsUrl", c.ruleSetFile.empty() ? Json(nullptr)
                                             : Json(origin + "/api/v1/rules/" + c.ruleSetFile)}};
}

}  // namespace

// `sort` states the display order explicitly, numbered 1 to 4 in the same order as the array.
Json ruleGroups() {
    return Json::array(
        {{{"key", "video"}, {"nameZh", "视频"}, {"nameEn", "Video"}, {"sort", 1}},
         {{"key", "music"}, {"nameZh", "音乐"}, {"nameEn", "Music"}, {"sort", 2}},
         {{"key", "game"}, {"nameZh", "游戏"}, {"nameEn", "Games"}, {"sort", 3}},
         {{"key", "general"}, {"nameZh", "综合"}, {"nameEn", "General"}, {"sort", 4}}});
}

// Builds a fresh array on each call, with the stored categories first in their stored order and
// the demo category, if any, as the final element.
Json routeCategories(const std::string& origin, const std::optional<std::string>& demoSiteHost) {
    Json list = Json::array();
    for (const Category& c : categories()) {
        list.push_back(categoryJson(c, origin));
    }
    if (demoSiteHost) {
        list.push_back(categoryJson(demoSiteCategory(*demoSiteHost), origin));
    }
    return list;
}

}  // namespace kenvor::devservice

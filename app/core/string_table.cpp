/*
 * Holds every text of the client as a constant array of StringTableRow. Each row is a key with its
 * Simplified Chinese, Traditional Chinese and English texts, in the column order of AppLocale.
 * stringTable exposes the array as a read-only span over static storage, so the span stays valid
 * for the whole run. Texts may contain placeholders in braces, such as "{name}" or "{count}",
 * which renderText fills from its params. Rows are grouped by key prefix for reading only; nothing
 * here sorts or indexes them, and nothing here rejects a repeated key.
 */
#include "app/core/string_table.h"

namespace kenvor {

namespace {

// Every text of the client: key, then Simplified Chinese, Traditional Chinese,
// English. Leading and trailing spaces are part of a text (texts joined with
// links rely on them).
// clang-format off
constexpr StringTableRow kRows[] = {
    {"auth.resendIn", {"重发({s}s)", "重發({s}s)", "Resend ({s}s)"}},

    {"devices.kickMessage", {"确定要将「{name}」下线吗?该设备需重新登录才能继续使用。", "確定要將「{name}」下線嗎?該設備需重新登入才能繼續使用。", "Take \"{name}\" offline? This device will need to sign in again to continue."}},
    {"devices.headerLimitSuffix", {" · 最多 {limit} 台", " · 最多 {limit} 台", " · up to {limit} devices"}},
    {"devices.activeAt", {"活跃 {time}", "活躍 {time}", "Active {time}"}},

    {"session.invalidTitle", {"连接已断开", "連線已斷開", "Disconnected"}},
    {"session.expiredTitle", {"登录已失效", "登入已失效", "Session expired"}},
    {"session.revokedTitle", {"设备已下线", "裝置已下線", "Device removed"}},
    {"session.bannedTitle", {"账号不可用", "帳號不可用", "Account unavailable"}},
    {"session.device_revoked", {"此设备已被移出登录列表,请重新登录。", "此裝置已被移出登入清單,請重新登入。", "This device was removed from your account. Please sign in again."}},
    {"session.signed_out", {"登录已失效,请重新登录。", "登入已失效,請重新登入。", "Your session has expired. Please sign in again."}},
    {"session.expired", {"订阅已到期,续费后可继续使用。", "訂閱已到期,續費後可繼續使用。", "Your subscription has expired. Renew to keep using it."}},
    {"session.banned", {"账号已被停用,如有疑问请联系客服。", "帳號已被停用,如有疑問請聯絡客服。", "This account has been suspended. Please contact support."}},
    {"session.relogin", {"重新登录", "重新登入", "Sign in again"}},

    {"update.versionLine", {"新版本 {latest} · 当前 {current}", "新版本 {latest} · 目前 {current}", "Version {latest} · you have {current}"}},
    {"update.downloading", {"下载中 {percent}%", "下載中 {percent}%", "Downloading {percent}%"}},
    {"update.failed", {"更新失败:{error}", "更新失敗:{error}", "Update failed: {error}"}},

    {"badge.days", {"{n}天", "{n}天", "{n}d"}},

    {"about.product", {"肯沃 Kenvor", "肯沃 Kenvor", "Kenvor"}},
    {"about.version", {"当前版本 {v}", "目前版本 {v}", "Version {v}"}},

    {"login.title", {"登录 肯沃 Kenvor", "登入 肯沃 Kenvor", "Sign in to Kenvor"}},
    {"login.subtitle", {"登录账号,使用肯沃服务", "登入帳號,使用肯沃服務", "Sign in to use Kenvor"}},
    {"login.noAccount", {"还没有账号? ", "還沒有帳號? ", "Don't have an account? "}},
    {"login.server", {"服务端 {apiBase}", "伺服器 {apiBase}", "Server {apiBase}"}},
    {"login.subtitleUnified", {"登录或注册账号,使用肯沃服务", "登入或註冊帳號,使用肯沃服務", "Sign in or sign up to use Kenvor"}},
    {"login.welcomeNew", {"账号已创建,欢迎使用肯沃", "帳號已建立,歡迎使用肯沃", "Account created — welcome to Kenvor"}},

    {"register.title", {"注册 肯沃 Kenvor", "註冊 肯沃 Kenvor", "Sign up for Kenvor"}},
    {"register.subtitle", {"注册账号,使用肯沃服务", "註冊帳號,使用肯沃服務", "Create an account to use Kenvor"}},
    {"register.agreePrefix", {"我已阅读并同意 ", "我已閱讀並同意 ", "I have read and agree to "}},
    {"register.and", {" 和 ", " 和 ", " and "}},
    {"register.haveAccount", {"已有账号? ", "已有帳號? ", "Already have an account? "}},
    {"register.serverLabel", {"服务端 {apiBase}", "伺服器 {apiBase}", "Server {apiBase}"}},

    {"connect.planExpiryValue", {"{planName} · {expiry}", "{planName} · {expiry}", "{planName} · {expiry}"}},

    {"nodes.favorites", {"收藏 {count}", "收藏 {count}", "Favorites {count}"}},
    {"nodes.currentNode", {"当前:{resolved}", "目前:{resolved}", "Current: {resolved}"}},

    {"routing.matchCount", {"{count} 条", "{count} 條", "{count} rules"}},

    {"sub.planDevices", {"{planName} · {deviceLimit} 台设备", "{planName} · {deviceLimit} 台裝置", "{planName} · {deviceLimit} devices"}},
    {"sub.expiryWithDays", {"{expiry} · 剩 {days} 天", "{expiry} · 剩 {days} 天", "{expiry} · {days} days left"}},
    {"sub.quotaOf", {"共 {quota}", "共 {quota}", "of {quota}"}},
    {"sub.quotaRemaining", {"剩余 {value}", "剩餘 {value}", "{value} left"}},
    {"sub.speedValue", {"{speed} Mbps", "{speed} Mbps", "{speed} Mbps"}},
    {"sub.deviceCount", {"{count} 台", "{count} 台", "{count} devices"}},

    {"window.trayTooltip", {"肯沃 Kenvor", "肯沃 Kenvor", "Kenvor"}},
    {"window.titleBarBrand", {"肯沃 KENVOR", "肯沃 KENVOR", "肯沃 KENVOR"}},

    {"tunnel.connectFailed", {"连接失败:{error}", "連接失敗:{error}", "Connection failed: {error}"}},
    {"tunnel.rulesLoadFailed", {"规则加载失败:{error}", "規則載入失敗:{error}", "Failed to load rules: {error}"}},
    {"tunnel.nodesLoadFailed", {"节点加载失败:{error}", "節點載入失敗:{error}", "Failed to load nodes: {error}"}},
    {"tunnel.kernelCrashed", {"加速内核异常退出(code {code})", "加速核心異常退出(code {code})", "Acceleration core exited unexpectedly (code {code})"}},
    {"tunnel.kernelStartFailedDetail", {"加速内核启动失败:{detail}", "加速核心啟動失敗:{detail}", "Failed to start the acceleration core: {detail}"}},

    {"region.other", {"其他", "其他", "Other"}},
    {"region.hongKong", {"香港", "香港", "Hong Kong"}},
    {"region.japan", {"日本", "日本", "Japan"}},
    {"region.singapore", {"新加坡", "新加坡", "Singapore"}},
    {"region.southKorea", {"韩国", "韓國", "South Korea"}},
    {"region.unitedStates", {"美国", "美國", "United States"}},
    {"region.taiwan", {"台湾", "台灣", "Taiwan"}},
    {"region.unitedKingdom", {"英国", "英國", "United Kingdom"}},
    {"region.germany", {"德国", "德國", "Germany"}},

    {"api.requestFailed", {"请求失败", "請求失敗", "Request failed"}},
};
// clang-format on

}  // namespace

// The array converts to the span directly, so the span's length follows the number of rows. Adding
// a row needs no other change in this file.
std::span<const StringTableRow> stringTable() { return kRows; }

}  // namespace kenvor

// Plans: the state texts, the plan a state or a trial stands for, and an account's subscription.

#include "devservice/store_internal.h"

#include "devservice/text_rules.h"

namespace kenvor::devservice {

std::optional<PlanState> planStateFromText(const std::string& text) {
    // The table reads a text it does not know as its first state: only a text that comes back
    // unchanged names a state.
    const auto state = Json(text).get<PlanState>();
    return planStateText(state) == text ? std::optional(state) : std::nullopt;
}

// The text comes from PlanState's JSON mapping, the same one planStateFromText reads back.
std::string planStateText(PlanState state) {
    return Json(state).get<std::string>();
}

// Every state but none gets the same Pro limits; only expiry and renewal differ: active ends 30
// days ahead, grace ended 2 days ago, any other state 10 days ago with no renewal provider.
Plan Plan::forState(PlanState state, int64_t now) {
    Plan plan;
    plan.state = state;
    if (state == PlanState::none) {
        return plan;
    }
    plan.code = "pro";
    plan.name = "Pro";
    plan.speedMbps = 500;
    plan.monthlyQuotaGb = 200;
    plan.nodeLevel = "premium";
    switch (state) {
        case PlanState::active:
            plan.expiresAt = isoTime(now + 30 * kDayMs);
            plan.autoRenewProvider = "stripe";
            break;
        case PlanState::grace:
            plan.expiresAt = isoTime(now - 2 * kDayMs);
            plan.autoRenewProvider = "stripe";
            break;
        default:
            plan.expiresAt = isoTime(now - 10 * kDayMs);
            break;
    }
    return plan;
}

// kDayMs is int64_t, so days * kDayMs is computed in 64 bits: 7 days puts expiresAt 604800000 ms
// ahead.
Plan Plan::trial(int days, int64_t now) {
    Plan plan;
    plan.state = PlanState::active;
    plan.code = "trial";
    plan.name = "Trial";
    plan.expiresAt = isoTime(now + days * kDayMs);
    plan.speedMbps = 100;
    plan.monthlyQuotaGb = 20;
    plan.nodeLevel = "standard";
    return plan;
}

Json Store::subscription(const Caller& caller) {
    std::lock_guard lock(_mutex);
    return entitlementJson(requireCaller(caller));
}

// Grace still counts as entitled, although Plan::forState gives it an expiresAt in the past.
bool Store::entitled(const Caller& caller) {
    std::lock_guard lock(_mutex);
    PlanState state = requireCaller(caller).plan.state;
    return state == PlanState::active || state == PlanState::grace;
}

// Builds a fresh plan for the state, then planName and expiresAt replace the defaults when given;
// autoRenewProvider is applied whenever the key is present, falling back to empty instead of the
// default.
void Store::setPlan(const std::string& email, PlanState state, const JsonBody& overrides) {
    {
        std::lock_guard lock(_mutex);
        Account& account = requireEmail(email);
        Plan plan = Plan::forState(state, nowMs());
        plan.name = overrides.optionalText("planName").value_or(plan.name);
        plan.expiresAt = overrides.optionalText("expiresAt").value_or(plan.expiresAt);
        if (overrides.json().contains("autoRenewProvider")) {
            plan.autoRenewProvider = overrides.optionalText("autoRenewProvider").value_or("");
        }
        // deviceLimit is set on the account, not the plan, so it stays when a later setPlan omits
        // it.
        if (auto limit = overrides.optionalInteger("deviceLimit")) {
            account.deviceLimit = static_cast<int>(*limit);
        }
        account.plan = plan;
    }
    persist();
}

}  // namespace kenvor::devservice

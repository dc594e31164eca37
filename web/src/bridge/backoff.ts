// Reconnect delays of the page connection. Pure; the connection owns the timer.
//
// Exponential growth with "equal jitter": half of each delay is fixed, half random, so that a
// page reconnecting to a restarting program neither hammers it nor waits needlessly long.

export interface BackoffPolicy {
    firstMs: number;
    maxMs: number;
    factor: number;
}

export const DefaultBackoff: BackoffPolicy = { firstMs: 250, maxMs: 8000, factor: 2 };

/**
 * Delay before reconnect attempt `attempt` (0 = the first retry after a drop).
 * `random` is a value in [0, 1).
 */
export function BackoffDelayMs(attempt: number, random: number, policy: BackoffPolicy = DefaultBackoff): number {
    const step = Math.max(0, Math.floor(attempt));
    const ceiling = Math.min(policy.maxMs, policy.firstMs * Math.pow(policy.factor, step));
    const r = Math.min(Math.max(random, 0), 1);
    return Math.round(ceiling / 2 + (ceiling / 2) * r);
}

// The README's "try it" requests of this expert, as a newcomer sends them.

// Each step: { name, run(context) }, where context holds page, core, cloud, byTestId, dataRoot,
// openExpert(name) and send(text).
export const steps = [];

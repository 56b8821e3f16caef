// A reply that lists something, or an empty list for a reply that is not a list (a sample back end
// without that command answers nothing).

export const asList = (reply) => (Array.isArray(reply) ? reply : []);

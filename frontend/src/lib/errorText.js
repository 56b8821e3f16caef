// The text a failure is shown by. A rejection of the back end carries its text; anything else thrown
// on the way is shown by its message.

export function errorText(error) {
  if (typeof error === 'string') return error;
  if (error instanceof Error) return error.message;
  return String(error);
}

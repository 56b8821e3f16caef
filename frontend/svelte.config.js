// Every component of the page uses runes.
export default {
  compilerOptions: { runes: true },
};
